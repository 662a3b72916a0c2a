// The descriptions of the daemons whose files we generate (daemons.h).
#include "daemons.h"
#include "routing.h"
#include "nvram.h"
#include "services.h"
#include "utils.h"

namespace {

// Ties daemons to their generated configuration: each record here joins a path, a file mode, a
// text generator and a command line. Generators that take arguments are wrapped to fit the
// record's plain function. DAEMON_CONF stands in the argument lists for the file's path, which
// start_dnsmasq hands to daemon_launch.
std::string dnsmasq_text(void) { return dnsmasq_conf_text(0, nullptr); }

std::string igmprt_text(void)
{
    std::string face, iflist;
    safe_get_wan_face(face);
    getIfLists(iflist);
    int downstream = 0;
    return igmprt_conf_text(face.c_str(), iflist.c_str(), &downstream);
}

std::string mactelnetd_text(void) { return mactelnetd_users_text(nvram_safe_get("mactelnetd_passwd")); }

} // namespace

// The second list only tests a file: dnsmasq_options_rejected reads an answer of 1 as a refusal.
const daemon_desc dnsmasq_desc = {
    "dnsmasq", "/tmp/dnsmasq.conf", 0644, dnsmasq_text,
    {"dnsmasq", "-u", "root", "-g", "root", "-C", DAEMON_CONF, nullptr},
    {"dnsmasq", "--test", "-C", DAEMON_CONF, nullptr},
};

const daemon_desc snmpd_desc = {
    "snmpd", "/tmp/snmpd.conf", 0600, snmpd_conf_text, {"snmpd", "-c", DAEMON_CONF, nullptr}, {nullptr},
};

// Mode 0600 because the text is built from mactelnetd_passwd; the arguments never name the file.
const daemon_desc mactelnetd_desc = {
    "mactelnetd", "/tmp/mactelnetd.users", 0600, mactelnetd_text, {"mactelnetd", "-n", nullptr}, {nullptr},
};

const daemon_desc igmprt_desc = {
    "igmprt", "/tmp/igmpproxy.conf", 0644, igmprt_text, {"igmprt", DAEMON_CONF, nullptr}, {nullptr},
};

const daemon_desc dhcpfwd_desc = {
    "dhcpfwd", "/tmp/dhcp-fwd/dhcp-fwd.conf", 0644, dhcpfwd_conf_text, {"dhcpfwd", "-c", DAEMON_CONF, nullptr}, {nullptr},
};

const daemon_desc upnpd_desc = {
    "upnpd", "/tmp/upnpd.conf", 0644, upnpd_conf_text, {"upnpd", "-f", DAEMON_CONF, "-P", "/var/run/upnpd.pid", nullptr},
    {nullptr},
};

// The closing nullptr marks the end, so new entries go before it.
const daemon_desc *const daemon_descs[] = {&dnsmasq_desc, &snmpd_desc, &mactelnetd_desc, &igmprt_desc,
                                           &dhcpfwd_desc, &upnpd_desc,  &pptpd_desc,    &zebra_desc,
                                           &ripd_desc,    &ospfd_desc,  &ospf6d_desc,   &bgpd_desc,
                                           &olsrd_desc,   nullptr};
