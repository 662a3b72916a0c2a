// WAN connection: start by protocol, completion and teardown, the DHCP
// client hook, the PPP links and hooks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// ---- Start, completion, teardown ----------------------------------------------
int start_wan(int redial);
// Launch udhcpc on ifname. pidfile nullptr: the main WAN client
// (/var/run/udhcpc.pid, with the main-client options); script nullptr:
// /tmp/dhcpc.
int start_dhcp_client(const char *ifname, const char *pidfile, const char *script);
int wan_done(const char *ifname);
// The provider's VLAN priority for what the DHCP and DHCPv6 clients send
// (their callers check `wan_priority` and that ifname is a VLAN): egress
// map, modules, mangle marks (each rule deleted first, so a restart adds
// no second copy), with ip6tables too when `ipv6_enable` is 1.
void wan_priority_marking(const char *ifname);

// ---- DHCP client hook -----------------------------------------------------------
int dhcpc_bound(void);
// Absolute expiry (uptime + lease seconds) into /tmp/udhcpc.expires.
// A lease of 0xffffffff seconds never expires: "infinite".
int write_lease_expiry(int64_t lease);

// The lease as udhcpc hands it over, each value checked: a value that is not
// what it claims is dropped (has_x false) with one log line.
struct dhcp_lease {
    std::string interface, ip, subnet, router, dns, domain, lease;
    bool has_interface = false, has_ip = false, has_subnet = false, has_router = false;
    bool has_dns = false, has_domain = false, has_lease = false;
};
// Reads and checks the environment of the hook; returns the number of
// values dropped.
int dhcp_lease_from_env(dhcp_lease &l);
// Checks of single values (1 when usable); dns_list_check keeps the usable
// servers (at most 8) of a blank-separated list in out and returns how many
// words were dropped.
int dhcp_netmask_ok(const char *text);
int dhcp_lease_time_ok(const char *text);
int dns_list_check(const char *list, std::string &out);

// ---- Routes learned on the WAN -------------------------------------------------------
// A subnet the router reaches directly: the LAN, a bridge or any other
// interface (wan false), or the WAN interface's own lease (wan true).
// Host byte order.
struct wan_local_net {
    uint32_t net = 0;
    int bits = 0;
    bool wan = false;
    std::string name; // "the LAN", "br1", ...
};
// The LAN from its settings, every IPv4 subnet of an interface other than
// wan_if, and the lease's own subnet (ip/mask, when both parse) as wan.
std::vector<wan_local_net> wan_local_nets(const char *wan_if, const char *ip, const char *mask);
// Why a route to dst/bits (host order) learned from the WAN must not be
// installed ("" when it may): it overlaps the LAN, a bridge or another
// connected subnet, loopback, multicast or class E, or lies inside the
// WAN's own subnet (a wider route that contains it is fine).
std::string wan_route_refusal(uint32_t dst, int bits, const std::vector<wan_local_net> &local);
// Why gw (host order) must not be the gateway of a route on the WAN: it is
// loopback, multicast, class E, or an address of the LAN or another local
// subnet ("" when it may).
std::string wan_gateway_refusal(uint32_t gw, const std::vector<wan_local_net> &local);
// One entry of a classless static routes option (121, or 249) as udhcpc
// writes it: "net/len gateway" pairs.
struct dhcp_route {
    std::string text;    // "net/len gateway" as received
    uint32_t dst = 0;    // host order, host bits cleared
    int bits = 0;
    std::string gateway; // "0.0.0.0": on the link
    std::string why;     // "" usable, else why it is refused
};
// The entries of text, each judged against local. A 0.0.0.0/0 entry is
// the default gateway: its router goes to default_gw (untouched when
// there is none) and not to out.
void dhcp_classless_routes(const char *text, const std::vector<wan_local_net> &local,
                           std::vector<dhcp_route> &out, std::string &default_gw);
// The default route via gw on ifname. A gateway off the interface's
// subnet (a /32 lease, an off-link router) is first made reachable with a
// host route on ifname, unless that host route would itself be refused.
// Failures are logged; 0 or -1.
int wan_default_route(const char *ifname, const char *gw, int attempts);
// A host route to dst (a tunnel server, a DNS server) on ifname via gw
// ("" or null: on the link), unless dst lies in the LAN or another local
// subnet (or loopback, multicast, class E): then one log line naming what
// (e.g. "the PPTP server") and -1.
int wan_host_route(const char *ifname, const char *dst, const char *gw, const char *what);

// ---- WAN generations -----------------------------------------------------------------
// Every start and stop of the WAN begins a new generation. A process that
// completes the WAN (the DHCP hook, wan_done) belongs to the generation it
// saw first; once a start or stop has come after that, it must not
// complete the WAN: its lease or link belongs to a WAN that is gone.
void wan_generation_bump(void);     // start_wan; this process joins the new one
void wan_generation_stop(void);     // stop_wan: a new generation and wanup 0, at once
void wan_generation_take(void);     // join the current generation (first call wins)
int wan_generation_stale(void);     // 1 (logged once) when a start or stop came since
int wan_generation_complete(void);  // wanup 1 unless stale, at once; 0 or -1

// ---- Pieces of the start, exposed for tests ------------------------------------------
// The udhcpc argument vector start_dhcp_client runs.
std::vector<std::string> dhcp_client_argv(const char *ifname, const char *pidfile, const char *script);
// Corrects mtu_enable/wan_mtu for the protocol and returns the wan_mtu value.
int wan_mtu_fix(const char *proto);
// /tmp/ppp/options.pppoe for the PPPoE interface nic.
std::string pppoe_options_text(const char *nic);
// "\"user\" * \"password\" *\n"
std::string ppp_secrets_text(const char *user, const char *password);
// Both secrets files, mode 0600; 0, or -1 when one cannot be written.
int write_ppp_secrets(const char *user, const char *password);
// A usable `ppp_mppe` value: MPPE options only.
int ppp_mppe_ok(const char *text);

// ---- PPP links -------------------------------------------------------------------------
int start_l2tp(int redial);
int start_pppoe_dual(int redial);
int write_pptp_options(const char *server, const char *user);
int start_pppoecd(int index);
// The activity listener on the LAN that dials a demand link, not waited for.
int start_listener(void);
int start_heartbeat(int redial);
// options.pppoe for the dual-access link (dual 1: no demand dialling, the
// IPv6 line "ipv6 ,") or the plain PPPoE link (dual 0).
std::string pppoe_options_text(const char *nic, int dual);
std::string pptp_options_text(const char *server, const char *user);
std::string l2tp_options_text(const char *user);
std::string xl2tpd_conf_text(const char *user);
// The pppoecd argument vector of connection index (0 or 1); the password
// follows the EVAL_SECRET marker.
std::vector<std::string> pppoecd_argv(int index, const char *ifname);
// /tmp/ppp as root's own directory (0755, not a planted link): 0 or -1.
int ppp_dir(void);
// Seconds of `ppp_idletime` (minutes), clamped so twice the value is an int.
int ppp_idle_seconds(void);
// A PPTP or L2TP server as the settings give it: a host name or an address.
int ppp_server_ok(const char *text);
// One command into xl2tpd's control pipe, never waiting for a reader:
// 0, or -1 (logged) when no xl2tpd reads it.
int xl2tpd_control(const char *command);
// The login daemon's configuration for server (and domain, "" for none).
std::string heartbeat_conf_text(const char *server, const char *domain);
// The login server from hb_server_ip, wan_get_domain and wan_gateway: 0,
// or -1 when there is none usable.
int heartbeat_server(std::string &server, std::string &domain);
// The login server the daemon is logged in with (hb_login_ip and
// hb_login_port): recorded on connect; cleared on disconnect, at WAN stop
// and at boot (a commit may have stored it). clear says whether one was
// recorded.
void heartbeat_login_record(const char *server, int port);
bool heartbeat_login_clear(void);

// ---- PPP hook environment ---------------------------------------------------------------
// pppd's environment for ip-up/ip-down, each value checked: a value that is
// not what it claims is dropped (has_x false) with one log line.
struct ppp_env {
    std::string ifname, iplocal, ipremote, dns1, dns2, ac_name, srv_name;
    int mtu = 0;
    uint64_t bytes_rcvd = 0, bytes_sent = 0;
    bool has_ifname = false, has_iplocal = false, has_ipremote = false, has_dns1 = false, has_dns2 = false;
    bool has_ac_name = false, has_srv_name = false, has_mtu = false;
};
// Returns the number of values dropped.
int ppp_env_read(ppp_env &e);
