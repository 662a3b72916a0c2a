// WAN start by protocol: prepare the WAN interface, then a static address,
// the DHCP client, or the PPP configuration and pppd.
#include "core.h"
#include "kernel.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"
#include "wanproto.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The link rides on the Ethernet WAN interface (PPPoE, PPTP, L2TP): its MAC
// and MTU are prepared there, not on the face.
static bool on_underlay(const std::string &proto) { return wan_proto_is(proto.c_str(), WANP_UNDERLAY); }

// Point an event link at /sbin/rc, replacing whatever is there.
void wan_link_rc(const char *path)
{
    unlink(path);
    symlink("/sbin/rc", path);
}

// ---- DHCP client ----------------------------------------------------------------

// The hex forms udhcpc reads for a numbered option: "aabbcc" or
// "aa:bb:cc". Anything else makes it refuse to start at all.
static bool hex_option_ok(const std::string &v)
{
    if (parse_hexbytes(v.c_str(), 510) == 0)
        return true;
    if (v.size() > 765)
        return false;
    for (size_t start = 0;; start += 3) {
        std::string pair = v.substr(start, 2);
        if (parse_hexbytes(pair.c_str(), 2) < 0 || pair.size() != 2)
            return false;
        if (start + 2 == v.size())
            return true;
        if (v[start + 2] != ':')
            return false;
    }
}

// A numbered option of hex bytes; a value udhcpc cannot read is left out
// with one line naming its setting (never the value: it may be a secret).
static const char *hex_option(const char *key)
{
    const char *v = nvram_safe_get(key);
    if (!*v || hex_option_ok(v))
        return v;
    setting_log_bad(key, nullptr);
    return "";
}

std::vector<std::string> dhcp_client_argv(const char *ifname, const char *pidfile, const char *script)
{
    std::string proto = nvram_safe_get("wan_proto");
    bool main_client = !pidfile;
    std::vector<std::string> v = {"udhcpc", "-i", ifname, "-p", pidfile ? pidfile : "/var/run/udhcpc.pid",
                                  "-s", script ? script : "/tmp/dhcpc"};
    if (nvram_match("lan_ifname", ifname))
        v.push_back("-B");
    v.insert(v.end(), {"-O", "routes"});
    if (nvram_default_matchi("dhcpc_121", 1, 1))
        v.insert(v.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});

    const char *vendor = nvram_safe_get("dhcpc_vendorclass");
    if (proto == "dhcp_auth") {
        const char *auth = hex_option("dhcp_authentication");
        const char *clientid = hex_option("dhcp_clientid");
        const char *userclass = nvram_safe_get("dhcp_userclass");
        // The authentication option carries the subscriber's credentials:
        // it never reaches the log.
        if (*auth)
            v.insert(v.end(), {"-x", EVAL_SECRET, "0x5a:" + std::string(auth)});
        if (*clientid)
            v.insert(v.end(), {"-x", "0x3d:" + std::string(clientid)});
        if (*vendor)
            v.insert(v.end(), {"-V", vendor});
        // Past 255 bytes the option does not fit and udhcpc would not start.
        if (std::strlen(userclass) > 255) {
            setting_log_bad("dhcp_userclass", nullptr);
            userclass = "";
        }
        if (*userclass) {
            std::string hex = "0x4d:";
            for (const unsigned char *p = reinterpret_cast<const unsigned char *>(userclass); *p; p++)
                strcatf(hex, "%02X", *p);
            v.insert(v.end(), {"-x", hex});
        }
    }
    if (main_client) {
        // udhcpc will not start with an -r that is no address.
        const char *reqip = setting_ipv4("dhcpc_requestip", "");
        const char *host = nvram_safe_get("wan_hostname");
        if (*vendor && proto != "dhcp_auth")
            v.insert(v.end(), {"-V", vendor});
        if (*reqip)
            v.insert(v.end(), {"-r", reqip});
        if (*host)
            v.insert(v.end(), {"-x", "hostname:" + std::string(host).substr(0, 127)});
    }
    return v;
}

static void mangle_rule(const char *tool, const char *op, std::initializer_list<const char *> rule)
{
    std::vector<const char *> argv = {tool, "-t", "mangle", op};
    argv.insert(argv.end(), rule.begin(), rule.end());
    argv.push_back(nullptr);
    _evalpid(argv.data(), nullptr, 0, nullptr);
}

static void priority_rules(const char *tool, const char *ifname, bool dhcpv6)
{
    const char *ops[] = {"-D", "-A"};
    for (const char *op : ops) {
        mangle_rule(tool, op, {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"});
        mangle_rule(tool, op, {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"});
        mangle_rule(tool, op, {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"});
        if (dhcpv6)
            mangle_rule(tool, op, {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j", "CLASSIFY",
                                   "--set-class", "0:0"});
    }
}

void wan_priority_marking(const char *ifname)
{
    eval_va("vconfig", "set_egress_map", ifname, "0", "6", nullptr);
    eval_va("vconfig", "set_egress_map", ifname, "1", "0", nullptr);
    insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP "
           "xt_CLASSIFY");
    priority_rules("iptables", ifname, false);
    if (nvram_match("ipv6_enable", "1"))
        priority_rules("ip6tables", ifname, true);
}

// Whether the link carries packets. Right after the interface is taken down
// and up (for its MAC address), the kernel drops what is sent until its link
// watch has seen the carrier and set the operational state, which takes up
// to a second: a discover sent then is lost, and the client only tries again
// seconds later. The carrier flag itself changes at once, the state later:
// both must say so.
static bool link_operational(const char *ifname)
{
    std::string base = std::string("/sys/class/net/") + ifname + "/", state, carrier;
    if (read_file((base + "operstate").c_str(), state) < 0)
        return true; // nothing to wait for
    if (read_file((base + "carrier").c_str(), carrier) < 0 || carrier.compare(0, 1, "1"))
        return false;
    // Links without carrier reporting stay "unknown" and carry packets.
    return !state.compare(0, 2, "up") || !state.compare(0, 7, "unknown");
}

// A link that never comes up still gets its client, which keeps trying.
static void wait_for_link(const char *ifname)
{
    for (int i = 0; i < 200 && !link_operational(ifname); i++)
        usleep(10000);
}

int start_dhcp_client(const char *ifname, const char *pidfile, const char *script)
{
    if (!ifname || parse_ifname(ifname) < 0) {
        yl_loginfo("udhcpc", "no usable interface for the DHCP client");
        return -1;
    }
    wan_link_rc("/tmp/dhcpc");
    const char *clear[] = {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"};
    for (const char *k : clear)
        nvram_set(k, "");
    stop_daemon("udhcpc", "DHCP client");

    std::vector<std::string> args = dhcp_client_argv(ifname, pidfile, script);

    if (nvram_match("wan_priority", "1") && isvlan(ifname))
        wan_priority_marking(ifname);

    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    wait_for_link(ifname);
    pid_t pid = 0;
    return _log_evalpid(argv.data(), nullptr, 0, &pid);
}

// ---- Interface preparation ------------------------------------------------------------

int wan_mtu_fix(const char *proto)
{
    unsigned kind = wan_proto_find(proto)->flags;
    // Unset settings read as their factory values (MTU off, 1500).
    int n = setting_int("wan_mtu", 0, 65535, 1500);
    bool enabled = setting_bool("mtu_enable", 0) != 0;
    if (kind & WANP_PPPOE_FACE) {
        if (!enabled) {
            nvram_set("mtu_enable", "1");
            n = 1492;
        } else if (n > 1492) {
            n = 1492;
        } else if (n < 576) {
            n = 576;
        }
    } else if (kind & WANP_TUNNEL) {
        if (n > 1460)
            n = 1460;
        else if (n < 1200)
            n = 1200;
    } else {
        if (!enabled)
            n = 1500;
        else if (n < 576)
            n = 576;
    }
    nvram_seti("wan_mtu", n);
    return n;
}

// A MAC text plus n, by the same rule as the other MAC addresses of the
// board (MAC_ADD); unchanged when it is no MAC.
static std::string mac_plus(std::string mac, int n)
{
    for (int i = 0; i < n; i++)
        MAC_ADD(mac);
    return mac;
}

static std::string wan_mac(const std::string &proto, const std::string &ifname, const char *sta, const char *wet)
{
    const char *clone = nvram_safe_get("def_hwaddr");
    if (nvram_matchi("mac_clone_enable", 1) && *clone && std::strcmp(clone, "00:00:00:00:00:00"))
        return clone;
    std::string mac;
    if ((!sta && !wet) || ((!sta || ifname != sta) && !on_underlay(proto))) {
        compute_wan_hwaddr(mac);
        return mac;
    }
    // Station set-ups: the radio carries the WAN.
    if (nvram_matchi("port_swap", 1)) {
        if (!nvram_empty("et1macaddr"))
            return mac_plus(nvram_safe_get("et1macaddr"), 2);
        return mac_plus(nvram_safe_get("et0macaddr"), 3);
    }
    if (getRouterBrand() == 48409)
        return nvram_safe_get("pci/1/1/macaddr");
    getSystemMac(mac);
    return mac_plus(mac, 2);
}

static void store_hwaddr(const std::string &ifname)
{
    std::string mac;
    if (get_hwaddr(ifname.c_str(), mac) == 1)
        nvram_set("wan_hwaddr", mac.c_str());
}

void wan_delete_routes(const char *ifname)
{
    for (int i = 0; i < 64; i++)
        if (route_del(ifname, 0, nullptr, nullptr, nullptr) < 0)
            break;
}

// ---- Shared by the protocols' link starts ---------------------------------------------

void wan_set_tvnicfrom(void)
{
    if (nvram_matchi("pptp_iptv", 1))
        nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
    else
        nvram_unset("tvnicfrom");
}

void wan_dhcp_underlay(const char *wan_if)
{
    nvram_set("wan_get_dns", "");
    start_dhcp_client(wan_if, nullptr, nullptr);
}

// ---- start_wan ------------------------------------------------------------------------

// A static WAN: address, mask and gateway from the settings. A value that
// does not parse leaves the WAN down, without the address of an earlier
// start, instead of announcing a WAN that cannot work.
void wan_link_static(const wan_link &l)
{
    std::string face = l.face;
    const char *ip = nvram_safe_get("wan_ipaddr");
    const char *mask = nvram_safe_get("wan_netmask");
    const char *gw = nvram_safe_get("wan_gateway");
    struct in_addr a;
    int bits = 0;
    const char *bad = nullptr;
    if (parse_ipv4(ip, &a) < 0 || !a.s_addr)
        bad = "wan_ipaddr";
    else if (parse_netmask(mask, &bits) < 0 || bits == 0)
        bad = "wan_netmask";
    else if (*gw && parse_ipv4(gw, nullptr) < 0)
        bad = "wan_gateway";
    if (bad) {
        yl_loginfo("wan", "malformed setting %s: the static WAN stays down", bad);
        ifconfig(face.c_str(), IFUP, "0.0.0.0", nullptr);
        ifconfig(face.c_str(), 0, nullptr, nullptr);
        nvram_set("wanup", "0");
        unlink("/tmp/.wanuptime");
        led_control(4, 1);
        return;
    }
    ifconfig(face.c_str(), IFUP, ip, mask);
    wan_done(face.c_str());
    log_eval_va("gratarp", face.c_str(), nullptr);
}

int start_wan(int redial)
{
    // Hooks of an earlier start that are still running do not complete
    // this one.
    wan_generation_bump();
    std::string buf;
    std::string face = safe_get_wan_face(buf);
    std::string proto = nvram_safe_get("wan_proto");
    const char *sta = getSTA();
    if (sta)
        for (int i = 0; i < 10 && !ifexists(sta); i++)
            sleep(1);
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    std::string wan_if = sta ? sta : wan_ifname;
    std::string lan = nvram_safe_get("lan_ifname");

    rmmod("n_hdlc");

    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (lan != face && face != "wwan0" && s >= 0)
        klink_set_flags(wan_ifname.c_str(), IFF_ALLMULTI | IFF_PROMISC, 0);

    start_firewall();
    if (nvram_matchi("wan_testmode", 1)) {
        fprintf(stderr, "[SERVICE WAN] testmode\n");
        redial = 0;
    }
    if ((!nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
        stop_igmprt();
    if (s < 0)
        return 0;

    std::string ifname = on_underlay(proto) ? wan_if : face;
    if (ifname.size() > 15)
        ifname.resize(15);
    const char *wet = getWET();

    if (lan != face) {
        ifconfig(ifname.c_str(), 0, nullptr, nullptr);
        std::string mac = wan_mac(proto, ifname, sta, wet);
        if (!wan_proto_is(proto.c_str(), WANP_NONE)) {
            unsigned char b[6] = {0, 0, 0, 0, 0, 0};
            ether_atoe(mac.c_str(), b);
            if (!(b[0] | b[1] | b[2] | b[3] | b[4] | b[5])) {
                perror("Write WAN mac fail : \n");
            } else if (!sta && !wet && face != "br0" && face != "wwan0") {
                ifconfig(ifname.c_str(), 0, nullptr, nullptr);
                set_hwaddr(ifname.c_str(), mac.c_str());
            }
        }
        int wan_mtu = wan_mtu_fix(proto.c_str());
        int mtu = 0;
        parse_intr(getMTU(ifname.c_str()).c_str(), 1, 65535, &mtu);
        if (!on_underlay(proto) && wan_mtu != 1500)
            mtu = wan_mtu;
        if (mtu > 0)
            set_mtu(ifname.c_str(), mtu);
    }
    int txq = 1000;
    parse_intr(getTXQ(face.c_str()).c_str(), 0, 1 << 30, &txq);
    set_txqueuelen(face.c_str(), txq);

    if (wan_proto_is(proto.c_str(), WANP_NONE) || lan == face || nvram_match("lan_dhcp", "1")) {
        close(s);
        if ((lan == face && face == nvram_safe_get("wan_ifname2")) || nvram_match("lan_dhcp", "1")) {
            start_dhcp_client(lan.c_str(), nullptr, nullptr);
        } else {
            store_hwaddr(face);
            wan_done(face.c_str());
        }
        return 0;
    }

    ifconfig(ifname.c_str(), IFUP, nullptr, nullptr);
    if (nvram_match("wl0_mode", "infra")) {
        eval_va("wl", "infra", "0", nullptr);
        eval_va("wl", "ssid", nvram_safe_get("wl0_ssid"), nullptr);
    }
    set_host_domain_name();
    nvram_set("pppd_pppifname", "");

    const wan_proto *p = wan_proto_find(proto.c_str());
    const wan_link link = {redial, face.c_str(), wan_if.c_str(), sta};
    (p->link_up ? p->link_up : wan_link_static)(link);

    std::string hwif = face.compare(0, 3, "ppp") == 0 ? wan_ifname : face;
    store_hwaddr(hwif);
    close(s);
    br_set_stp_state("br0", getBridgeSTP("br0") == "1");
    return 0;
}

int start_wan_boot(void) { return start_wan(0); }
int start_wan_redial(void) { return start_wan(1); }

void wan_link_dhcp(const wan_link &l) { start_dhcp_client(l.face, nullptr, nullptr); }
