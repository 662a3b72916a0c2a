// WAN connection: start by protocol, completion and teardown, the DHCP
// client hook, the PPP links and hooks.
#pragma once
#include <string>
#include <vector>

// ---- Start, completion, teardown ----------------------------------------------
int start_wan(int redial);
// Launch udhcpc on ifname. pidfile nullptr: the main WAN client
// (/var/run/udhcpc.pid, with the main-client options); script nullptr:
// /tmp/dhcpc.
int start_dhcp_client(const char *ifname, const char *pidfile, const char *script);
int wan_done(const char *ifname);

// ---- DHCP client hook -----------------------------------------------------------
int dhcpc_bound(void);
// Absolute expiry (uptime + lease seconds) into /tmp/udhcpc.expires.
int write_lease_expiry(long lease);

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

// ---- PPP links (not built yet) -----------------------------------------------------
int start_l2tp(int redial);
int start_pppoe_dual(int redial);
int write_pptp_options(const char *server, const char *user);
