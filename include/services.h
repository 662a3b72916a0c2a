// services routines shared across files
#pragma once
#include <string>
#include <vector>

struct nvram_default;

// ---- DNS and DHCP server ------------------------------------------------------
// Factory defaults of the settings the DNS and DHCP server reads.
extern const nvram_default dnsmasq_defaults[];

// Static host table /tmp/hosts. Other code changes it only through these two.
// append_host_entry: adds "<addr>\t<name>" (name qualified with lan_domain when
// qualify is set) unless the name already occurs in the file; 0 when written
// or already present, -1 when missing or unsafe input was refused.
int append_host_entry(const char *name, const char *addr, int qualify);
int init_hosts_file(void);

// Field k of extra DHCP range i of `mdhcpd`, in buf; "" when there are fewer
// entries or fields (field 4, the lease, reads "3660" when absent).
const char *mdhcpd_field(int k, int i, std::string &buf);
// How many extra DHCP ranges (`mdhcpd_count`) and EoIP tunnels
// (`oet_tunnels`) there are: 0..MDHCPD_MAX and 0..EOIP_TUNNELS_MAX, 0 when
// unset or bad (logged). Both count loops over store reads that run while
// the DNS and DHCP server starts.
inline constexpr int MDHCPD_MAX = 64;
inline constexpr int EOIP_TUNNELS_MAX = 64;
int mdhcpd_count(void);
int eoip_tunnel_count(void);

// Pieces of start_dnsmasq, separate so that tests run them in-process.
struct dnsmasq_static_host {
    std::string name;
    std::string ip;
};
// The whole /tmp/dnsmasq.conf text (including the user's `dnsmasq_options`).
// jffs_leases: the lease database goes to /jffs. hosts, when not null,
// receives the static leases written, for the host table. with_options
// false leaves the user's text out (when dnsmasq refuses the file with it).
std::string dnsmasq_conf_text(int jffs_leases, std::vector<dnsmasq_static_host> *hosts,
                              bool with_options = true);
// Whether dnsmasq itself refuses the user's `dnsmasq_options`: they are set
// and `dnsmasq --test` rejects the file at path.
bool dnsmasq_options_rejected(const char *path);
// append_host_entry on another file.
int hosts_file_append(const char *path, const char *name, const char *addr, int qualify);
// A host or domain name /tmp/hosts and the daemon both accept: labels of
// letters, digits, '-' and '_' joined by dots, no label empty or longer than
// 63 or beginning or ending with '-', not beginning with '_', at most 99
// characters in all.
int dns_host_name_ok(const char *name);

// Telemetry block lists (data in dns_blocklists.cpp).
extern const char *const dns_os_telemetry_hosts[];
extern const int dns_os_telemetry_count;
extern const char *const dns_device_telemetry_hosts[];
extern const int dns_device_telemetry_count;

// ---- Dynamic DNS ----------------------------------------------------------------
// Provider identifiers of the updater (inadyn), indexed by ddns_enable; ""
// where there is none (0 off, 5 the custom provider, indices this updater
// has no provider for).
extern const char *const ddns_providers[66];
extern const char *const ddns_providers6[65];
// What ddns_write_config computes for the start, stop and success routines:
// the per-provider setting names and the updater's cache file.
struct ddns_names {
    std::string username, passwd, hostname, wildcard;
    std::string cache4, cache6; // "" when the path would be too long
    bool ipv6 = false, ipv6_only = false;
};
const ddns_names &ddns_current_names(void);
// Computes the names; with out, appends the provider sections. 0, or -1
// when ddns_enable is not a provider of this updater or a value cannot be
// written safely (logged).
int ddns_write_config(std::string *out);
// The whole /tmp/ddns/inadyn.conf text; -1 as ddns_write_config.
int ddns_config_text(std::string &out);

// ---- OpenVPN server and client ------------------------------------------------------
// Runs the daemon on "/tmp/<dir>/openvpn.conf" in the background (with the
// kernel crypto engine when `use_crypto` is 1) and logs the launch result.
int openvpn_launch(const char *prog, const char *dir);
// Value checks for the configuration files: a value is written only when it
// is one token the daemon reads as a literal (no blank, quote, comment or
// control character, nothing but letters, digits and the given extra
// characters), so no setting can end its line or add an option.
bool ovpn_token_ok(const char *value, const char *extra);
// A setting as one such token: the value, or nullptr (with the one
// "malformed setting" log line when it is set but unusable).
const char *ovpn_setting_token(const char *key, const char *extra);
// A cipher (digest when digest is set) setting as one such token that the
// daemon's own list holds (it refuses its whole file for a name it does
// not know): the value, or nullptr (logged when set but unusable).
const char *ovpn_setting_cipher(const char *key, bool digest);
// The "data-ciphers" value from the three settings "<prefix>_dc1..3":
// the usable ones joined by ':'; "" when none.
std::string ovpn_data_ciphers(const char *prefix);
// The compression line for `<prefix>_lzo`; "" when off or unusable.
std::string ovpn_compress_line(const char *key);
// A link size ("tun-mtu", "fragment"): 0 when unset or "0"; else the
// value when it is min..65535, or 0 with the one log line (the daemon
// refuses its whole file for a size below its minimum).
int ovpn_setting_size(const char *key, int min);
// Loads the tunnel and crypto modules (failures ignored); client order when
// client is set.
void ovpn_load_modules(bool client);

// Server pieces, separate so that tests run them in-process. jffs: the
// client configuration directory lives on /jffs.
std::string openvpn_server_conf_text(int jffs);
std::string openvpn_server_routeup_text(void);
std::string openvpn_server_routedown_text(void);
// The user list for the login applet: one "<name> <crypt hash>" line per
// usable entry of `openvpn_userpass`.
std::string openvpn_server_auth_text(void);
// The login check of the server's applet: 1 when user and password match
// one line of the user list exactly.
int openvpn_auth_check(const std::string &list, const char *user, const char *password);
int openvpn_auth_main(int argc, char **argv);

// Client pieces. A policy-routing line of `openvpncl_route` prepared and
// checked: 1 and the selector's words (for "ip rule add"), 0 for a line
// to skip quietly (empty, comment), -1 for an invalid line.
int ovpn_pbr_line(const std::string &line, std::vector<std::string> &words);
std::string openvpn_client_conf_text(void);
std::string openvpn_client_routeup_text(void);
std::string openvpn_client_routedown_text(void);
int flush_pbr_table(void);

// ---- PPPoE and PPTP servers ------------------------------------------------------------
// Connection lists and per-user accounting (ppp_accounting.cpp). A peer
// name is the remote client's choice: it is matched as a whole field,
// never as a pattern, and refused when a control byte would end its line
// or field (0 then).
int ppp_peer_name_ok(const char *name);
// The connection scripts' accounting: 0, or 1 when an argument is refused.
// pppoe: addpppoeconnected_main, delpppoeconnected_main, addpppoetime_main
// (service.h). pptp: "PID interface address ipparam user" and
// "PID user connect-seconds bytes-sent bytes-received".
int pptp_peer_up(int argc, char **argv);
int pptp_peer_down(int argc, char **argv);
// The saved databases on /jffs: `usb_enable`, `usb_storage`, `usb_automnt`
// 1 and `usb_mntpoint` "jffs", or /jffs mounted.
int ppp_jffs_available(void);
// A copy of a regular file (no link followed): 0, or -1 when from is
// unreadable or to cannot be written.
int ppp_copy_file(const char *from, const char *to);

// PPPoE server pieces (pppoe_server.cpp), built from the settings.
std::string pppoeserver_options_text(void);
std::string pppoeserver_secrets_text(void);
std::string pppoeserver_radius_conf_text(void);
std::string pppoeserver_radius_servers_text(void);
std::string pppoeserver_ipup_text(void);
std::string pppoeserver_ipdown_text(void);
// The server's argument vector; empty when there is no usable interface.
std::vector<std::string> pppoeserver_argv(void);

// PPTP server pieces (pptp_server.cpp). bcast: the LAN broadcast address
// ("" when there is none).
std::string pptpd_options_text(void);
std::string pptpd_conf_text(void);
std::string pptpd_radius_conf_text(void);
std::string pptpd_radius_servers_text(void);
std::string pptpd_ipup_text(const char *bcast);
std::string pptpd_ipdown_text(const char *bcast);
// An address list of pptpd.conf: addresses and ranges separated by ','
// ("192.168.0.2,192.168.0.5-8", "192.168.0-255.2").
int pptpd_ip_spec_ok(const char *text);
