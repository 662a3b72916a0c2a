#!/bin/sh
# Lease script of the DHCP server when the leases are kept in the settings
# store (dhcpd_usenvram=1: the daemon runs with leasefile-ro and calls this
# script for every change).
#
# Each IPv4 lease is one setting "dnsmasq_lease_<ip>" whose value is that
# lease's line in the daemon's lease-file format:
#   <expiry, seconds since 1970, 0 for infinite> <mac> <ip> <host name or *> <client id or *>
# "init" prints those lines back to the daemon when it starts.
#
#   lease_update.sh add|old|del <mac> <ip> [<host name>]
#   lease_update.sh init
#
# New and released leases are committed at once; renewals ("old") only update
# the live store and reach flash with the next commit.
#
# Host names and client ids come from DHCP clients: anything that is not a
# plain host name or a hexadecimal id is stored as "*". Every value stays
# quoted and is only compared and printed, never evaluated.

PATH="$PATH:/sbin:/usr/sbin:/bin:/usr/bin"
NL='
'

is_ipv4() {
	case "$1" in
	'' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
	esac
	old_ifs=$IFS
	IFS=.
	# Split on the dots on purpose: only digits and dots are left.
	# shellcheck disable=SC2086
	set -- $1
	IFS=$old_ifs
	[ $# -eq 4 ] || return 1
	for part in "$@"; do
		[ ${#part} -le 3 ] && [ "$part" -le 255 ] || return 1
	done
	return 0
}

is_hex_id() {
	case "$1" in
	'' | *[!0-9A-Fa-f:-]*) return 1 ;;
	esac
	[ ${#1} -le 96 ]
}

is_host_name() {
	case "$1" in
	'' | [-._]* | *[!A-Za-z0-9._-]*) return 1 ;;
	esac
	[ ${#1} -le 63 ]
}

is_number() {
	case "$1" in
	'' | *[!0-9]*) return 1 ;;
	esac
	[ ${#1} -le 12 ]
}

# The listing of "nvram show" is one "key=value" line per setting, but a
# value may hold line breaks, so a line of it may be part of another value.
# It is read for the names of the lease settings only; each value is then
# read by its own name, and one that is not a lease line of its own address
# is left out. A name seen twice is printed once.
print_leases() {
	seen=" "
	nvram show 2>/dev/null | while IFS= read -r kv; do
		case "$kv" in
		dnsmasq_lease_*=*) ;;
		*) continue ;;
		esac
		key=${kv%%=*}
		addr=${key#dnsmasq_lease_}
		is_ipv4 "$addr" || continue
		case "$seen" in
		*" $addr "*) continue ;;
		esac
		seen="$seen$addr "
		val=$(nvram get "$key" 2>/dev/null) || continue
		case "$val" in
		*"$NL"*) continue ;;
		esac
		set -f
		# shellcheck disable=SC2086
		set -- $val
		set +f
		[ $# -eq 5 ] || continue
		if ! is_number "$1" || ! is_hex_id "$2" || [ "$3" != "$addr" ]; then continue; fi
		[ "$4" = "*" ] || is_host_name "$4" || continue
		[ "$5" = "*" ] || is_hex_id "$5" || continue
		printf '%s %s %s %s %s\n' "$1" "$2" "$3" "$4" "$5"
	done
}

action=$1
mac=$2
ip=$3
name=$4

case "$action" in
init)
	print_leases
	exit 0
	;;
add | old | del) ;;
*) exit 0 ;; # arp, tftp and relay events carry no lease
esac

# IPv6 leases (the address is not IPv4) are not kept.
is_ipv4 "$ip" || exit 0
key="dnsmasq_lease_$ip"

if [ "$action" = del ]; then
	nvram unset "$key"
	nvram commit
	exit 0
fi

is_hex_id "$mac" || exit 0
is_host_name "$name" || name="*"
clid=${DNSMASQ_CLIENT_ID:-}
is_hex_id "$clid" || clid="*"
expires=${DNSMASQ_LEASE_EXPIRES:-}
if ! is_number "$expires"; then
	length=${DNSMASQ_LEASE_LENGTH:-}
	if is_number "$length"; then
		expires=$(($(date +%s) + length))
	else
		expires=0
	fi
fi

line="$expires $mac $ip $name $clid"
[ "$(nvram get "$key" 2>/dev/null)" = "$line" ] && exit 0
nvram set "$key=$line"
[ "$action" = add ] && nvram commit
exit 0
