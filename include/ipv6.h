// IPv6: the stack switch and the 6in4 tunnel, the DHCPv6 client with prefix
// delegation and its event script, router advertisement and the DHCPv6
// server. The service routines are declared in service.h.
#pragma once
#include <string>

// The 6in4 tunnel "ip6tun" over the WAN interface name.
int ipv6_tunnel_setup(const char *name);
int ipv6_tunnel_teardown(const char *name);

// An interface name that can stand as a word of the daemons' files:
// a kernel name of letters, digits and ".:-_" (no ';', '{' or '#').
int ipv6_conf_ifname_ok(const char *name);
// `lan_ifname` when it is such a name; nullptr (logged once) otherwise.
const char *ipv6_lan_ifname(void);

// ---- DUID -----------------------------------------------------------------------
// A DHCPv6 identity file of the wide-dhcpv6 daemons: the DUID's length (10)
// in the machine's byte order, then a DUID-LL: type 3 and hardware type 1
// in network order, the six MAC bytes.
std::string duid_ll_file(const unsigned char mac[6]);
// Removes path, then writes it anew when mac is a MAC address text: 1 when
// written, 0 when not.
int write_duid(const char *path, const char *mac);

// ---- DHCPv6 client ----------------------------------------------------------------
#define DHCP6C_CONF "/tmp/dhcp6c.conf"
#define DHCP6C_DUID "/var/dhcp6c_duid"
// The generated client configuration for the WAN interface wan (a valid
// interface name) from the settings.
std::string dhcp6c_conf_text(const char *wan);
// Stores value (nullptr: removes the setting): 1 when that changed the
// store, 0 when it held the same already. Unset and empty count as equal.
int update_setting(const char *name, const char *value);
// The words of an event variable that pass check (0 for a good word),
// blank-separated; nullptr when the variable is absent or none passes.
// Each refused word is logged once, naming the variable.
const char *ipv6_env_list(std::string &buf, const char *var, int (*check)(const char *));
// The prefix of an address: the last 128 - len bits cleared, as text.
// "" when addr is no IPv6 address.
std::string ipv6_prefix_of(const char *addr, int len);
// Prefix length of the delegation (`ipv6_pf_len`, 64 when 0 or unset).
int ipv6_pd_len(void);

// ---- Router advertisement and DHCPv6 server ------------------------------------
#define RADVD_CONF "/tmp/radvd.conf"
#define DHCP6S_CONF "/tmp/dhcp6s.conf"
#define DHCP6S_DUID "/var/dhcp6s_duid"
// The advertised MTU: `ipv6_mtu` when set, else `wan_mtu` (1500 when unset)
// less the 20 bytes of a 6in4 header (none for native IPv6); 0 (not
// advertised) when the result is no IPv6 link MTU.
int radvd_mtu(void);
// The LAN prefix the DHCPv6 server numbers its pool from: `ipv6_prefix`
// when prefix + "1000" and prefix + "ffff" are addresses; "" otherwise.
std::string dhcp6s_pool_prefix(void);
// Hosts are told to take addresses from the DHCPv6 server: the server is
// on and has addresses to give (a pool over a prefix, or host entries).
bool ipv6_managed(void);
// The generated files, for the LAN interface lan (a valid name).
std::string radvd_conf_text(const char *lan);
// with_hosts false leaves the user's `dhcp6s_hosts` out (when dhcp6s
// refuses the file with them).
std::string dhcp6s_conf_text(const char *lan, bool with_hosts = true);
