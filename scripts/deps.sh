# Debian 12 packages the build, the tests and the demo need: the one list.
# Sourced by scripts/test, scripts/demo and .ci/run; README points here.
# Add a package to the list its user belongs to.

# Compiler, build system, the one library dependency, test frameworks;
# clang with its sanitizer and libFuzzer runtimes for the fuzz preset; lld
# links the static programs in their start-up order.
TAVREL_BUILD_DEPS="cmake ninja-build g++ pkg-config libnl-3-dev libnl-genl-3-dev
    googletest libgtest-dev libbenchmark-dev clang libclang-rt-dev lld"

# What the sandbox and the system tests run: namespaces and mounts
# (util-linux; uidmap maps a normal user's subordinate ids into the
# sandbox), the shell userland and system log (busybox), the kernel-state
# tools, and the real daemons that parse and run what we generate (jq
# reads the JSON handed to the steering daemon).
# busybox-static stands in for busybox (they conflict): its telnetd runs too.
TAVREL_TEST_DEPS="util-linux tar busybox-static udhcpc iproute2 iptables curl
    dnsmasq hostapd wpasupplicant openssl ppp radvd wide-dhcpv6-client wide-dhcpv6-server openvpn
    dropbear-bin snmpd snmp inadyn miniupnpd-iptables miniupnpc igmpproxy cron uidmap xl2tpd
    pppoe pptpd pptp-linux wget frr jq"

# Installs whatever of the given packages (default: both lists) is missing;
# does nothing, not even apt-get update, when all are there. One line says
# what is installed; apt's own output goes to a log (TAVREL_DEPS_LOG,
# default build/apt-install.log), printed only when the installation fails.
tavrel_install_deps() {
    local want missing=() p log
    want=${*:-$TAVREL_BUILD_DEPS $TAVREL_TEST_DEPS}
    for p in $want; do
        dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them as root: apt-get install ${missing[*]}" >&2
        return 1
    fi
    log=${TAVREL_DEPS_LOG:-$PWD/build/apt-install.log}
    mkdir -p "$(dirname "$log")"
    echo "installing ${#missing[@]} packages: ${missing[*]}"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
        </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        echo "installing packages failed (apt's output above, kept in $log)" >&2
        return 1
    fi
}
