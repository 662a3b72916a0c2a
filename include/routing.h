// Dynamic routing: the routing suite (zebra with ripd, ospfd, ospf6d and
// bgpd under the watchquagga supervisor) and the mesh routing daemon
// olsrd. The service routines are declared in service.h; this header holds
// the daemons' descriptions and the text builders the tests check.
//
// Every name, number and address a builder takes from the settings is read
// through the typed layer and written only when it stays one word of its
// line; a value that cannot is left out with one log line naming the
// setting. The stored whole-file texts (<daemon>_conf with <daemon>_copt 1,
// olsrd_conf) are the user's own configuration and are written as they are.
#pragma once
#include <string>

#include "daemons.h"

// The RIP versions a setting (dr_lan_tx, dr_wan_rx...) names: "0" (none),
// "1", "2" or "1 2"; null, with one log line naming it, for anything else.
const char *rip_version(const char *key);

// Each suite daemon reads /tmp/<name>.conf. Mode 0600: the files may hold
// the daemons' console passwords and routing authentication keys. The
// check is frr's vtysh dry run of one file.
extern const daemon_desc zebra_desc, ripd_desc, ospfd_desc, ospf6d_desc, bgpd_desc;
// /tmp/olsrd.conf; olsrd runs on it with -f.
extern const daemon_desc olsrd_desc;

// The only directory olsrd may load plug-ins from: a plug-in is named
// either bare (the dynamic loader looks in the system's library
// directories) or by its path directly in this directory.
extern const char OLSRD_PLUGIN_DIR[];
// 1 when every LoadPlugin of an olsrd configuration text names a plug-in
// that way, else 0.
int olsrd_plugins_fixed(const char *text);

// The WAN interface the routing files name: "" when the router has no WAN
// (wan_proto "disabled"), when the WAN face is the LAN interface, or when
// its name cannot stand in a file (logged).
std::string routing_wan_face(void);

// The files' texts. Builders with a status give 0 and the text, or -1
// (logged, out untouched) when the daemon cannot be configured: ripd
// without a usable `lan_ifname`, bgpd without a usable `routing_bgp_as`.
std::string zebra_conf_text(void);
int ripd_conf_text(std::string &out);
int bgpd_conf_text(std::string &out);
// radios: the number of radios whose WDS links are listed.
std::string ospf6d_conf_text(int radios);
// iflist: every interface (blank-separated); bridges: the bridges among them.
std::string ospfd_conf_text(const char *iflist, const char *bridges);
std::string olsrd_conf_text(void);

// The supervisor's command line for the daemons named (" ospfd ripd"), as
// the log shows it.
std::string routing_command_line(const std::string &daemons);

// Writes zebra.conf and then ospfd.conf: 0, or the system error number of
// the file that could not be written (reported on standard error).
int write_ospf_config(void);
// Writes the configurations for the modes of `wk_mode` and starts the
// supervisor with the daemons that got one: the number of daemons.
int start_routing_suite(void);
