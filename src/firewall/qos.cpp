// Traffic shaping: the start and stop of the queue trees, the filters that
// send each mark to its class, and the mangle chains that mark packets by
// service and packet type.
#include "boot.h"
#include "firewall.h"
#include "nvram.h"
#include "qos.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Blank-separated interface names that bring_up_taken_down() sets up again. qos_start() empties it
// just before qos_rules() and again after the bring-up, so names from one start are not replayed
// by the next.
std::string qos_taken_down;

namespace {

// One leaf class: its number, the tc flow id for that number, and the filter priority for IPv4 and
// IPv6. The two priorities differ because the kernel ties a priority under one parent to a single
// protocol; for class 100 they are 15 and 16. When adding a row, keep every priority in the table
// unique.
struct class_row {
    int cls;
    const char *flowid;
    const char *prio4, *prio6;
};
const class_row class_table[] = {
    {100, "1:100", "15", "16"}, {10, "1:10", "13", "14"}, {20, "1:20", "11", "12"},
    {30, "1:30", "9", "10"},    {40, "1:40", "3", "4"},
};

// The lookup is given no length, so the closing nullptr must stay last. "sfq" is also the fallback
// that qos_start() passes for this setting.
const char *const aqd_words[] = {"sfq", "fq_codel", "pie", "codel", "cake", "fq", "pfifo", "bfifo", nullptr};

bool lan_mode(void) { return nvram_match("wshaper_dev", "LAN"); }
bool ipv6_on(void) { return nvram_match("ipv6_enable", "1"); }

// The WAN face when it is a usable interface name, else "".
std::string wan_face(void)
{
    // buf is handed to the lookup as storage and f may point into it, so the name is returned as a
    // std::string copy and never as the pointer.
    std::string buf;
    const char *f = safe_get_wan_face(buf);
    if (!f || !*f)
        return "";
    if (parse_ifname(f) != 0) {
        setting_log_bad("wan_ifname", nullptr);
        return "";
    }
    return f;
}

// The second argument picks the tables: mangle4 writes the IPv4 one alone, while mangle46 also
// writes the IPv6 one when ipv6_enable is 1. Rules that name an IPv4 address must go through
// mangle4.
void mangle4(const std::vector<std::string> &args) { qos_mangle(args, 0); }
void mangle46(const std::vector<std::string> &args) { qos_mangle(args, 1); }

// A rule deleted first (it may be there from an earlier start), then added.
void del_add46(const std::vector<std::string> &rule)
{
    // Both commands carry the same rule text, since iptables deletes by exact match. The delete
    // runs quietly because on a first start there is nothing to remove; the add is not quiet, so
    // its failure can show.
    std::vector<std::string> d = {"-D"}, a = {"-A"};
    d.insert(d.end(), rule.begin(), rule.end());
    a.insert(a.end(), rule.begin(), rule.end());
    qos_mangle(d, 2);
    mangle46(a);
}

// Adds one u32 filter per class, and per protocol, at the root "1:" of dev, sending a packet whose
// mark matches to the class's flow id. When the u32 mark match does not work nothing is added, and
// qos_rules() sets the class with CLASSIFY rules instead; the two places must keep testing the
// same condition.
void class_filters(const std::string &dev)
{
    if (!qos_u32_mark_works())
        return;
    char w1[16], w2[16];
    for (int v6 = 0; v6 < (ipv6_on() ? 2 : 1); v6++)
        for (const class_row &r : class_table) {
            // Part 1 is the value and part 2 the mask, in the order that "match mark" takes them.
            get_tcfmark(w1, sizeof(w1), r.cls, 1);
            get_tcfmark(w2, sizeof(w2), r.cls, 2);
            qos_run({"tc", "filter", "add", "dev", dev, "protocol", v6 ? "ipv6" : "ip", "parent", "1:", "prio",
                     v6 ? r.prio6 : r.prio4, "u32", "match", "mark", w1, w2, "flowid", r.flowid});
        }
}

// The ports of a bridge, blank-separated (sysfs).
bool bridge_ports(const std::string &br, std::string &out)
{
    // Cleared first, so a failed call leaves an empty list and not the caller's old text. False
    // means there is no brif directory to open; a bridge without ports gives true with an empty
    // list.
    out.clear();
    std::string dir = "/sys/class/net/" + br + "/brif";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir() returns names in no fixed order; sorting makes the commands built from them come
    // out the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return true;
}

// Interfaces that carry their own network on the LAN side (bridges and
// unbridged ports), not the WAN face and not a queue device.
std::vector<std::string> lanside_ifs(const std::string &D, bool all)
{
    std::vector<std::string> out;
    std::string list, w;
    getIfLists(list);
    std::string wanif = nvram_safe_get("wan_ifname");
    foreach (w, list.c_str(), next) {
        // Queue devices are skipped by prefix: redirecting one into a queue would feed the queue
        // its own output.
        if (w == "lo" || parse_ifname(w.c_str()) != 0 || !w.compare(0, 3, "ifb") || !w.compare(0, 3, "imq"))
            continue;
        if (!all && (w == D || w == wanif))
            continue;
        if (!is_routed_if(w.c_str()))
            continue;
        // A bridge is queued at its ports: they hand the packets back before
        // the bridge, so its own pass of the firewall sees each packet once
        // (queued at the bridge device they would meet it twice and drop as
        // invalid).
        std::string ports;
        if (isbridge(w.c_str()) && bridge_ports(w, ports)) {
            std::string p;
            foreach (p, ports.c_str(), pnext)
                if (parse_ifname(p.c_str()) == 0 && p != D && p != wanif)
                    out.push_back(p);
        } else {
            out.push_back(w);
        }
    }
    return out;
}

// Appends the IMQ target to a match, so {"INPUT", "-i", D} with "0" becomes "INPUT -i D -j IMQ
// --todev 0". The target takes the device's number, not its name.
void imq_rule(const std::vector<std::string> &match, const char *todev)
{
    std::vector<std::string> r = match;
    r.insert(r.end(), {"-j", "IMQ", "--todev", todev});
    del_add46(r);
}

// Maps a service name to the option of the ipp2p match. Several names may share an option, as
// bearshare and gnutella do with "gnu", but a name should appear once because the search stops at
// its first hit.
const struct {
    const char *name, *opt;
} p2p_map[] = {{"applejuice", "apple"}, {"ares", "ares"}, {"bearshare", "gnu"}, {"bittorrent", "bit"},
               {"directconnect", "dc"}, {"edonkey", "edk"}, {"gnutella", "gnu"},  {"kazaa", "kazaa"},
               {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"}, {"winmx", "winmx"},
               {"xdcc", "xdcc"}};

// Fills SVQOS_SVCS with the rules of one service. MARK does not end the chain, so a packet that
// matches several services keeps the mark of the last one, and the order of the setting decides.
// The chain must already exist, which qos_rules() sees to.
void service_rules(const qos_service &s)
{
    char mc[32];
    if (qos_nfmark(mc, sizeof(mc), s.cls) != 0)
        return;
    const char *proto = s.proto.c_str();
    for (const char *p : {"udp", "tcp"}) {
        // The protocol is searched for substrings, and "both" satisfies the test for udp and for
        // tcp. With ports "6881:6889", "both" therefore gives four rules: destination and source
        // port for each of the two protocols, repeated for IPv6 when that is on. A service without
        // ports is left to the layer-7 and p2p branches.
        if (!(strstr(proto, p) || strstr(proto, "both")) || s.ports.empty())
            continue;
        for (const char *dir : {"--dport", "--sport"})
            mangle46({"-A", "SVQOS_SVCS", "-p", p, "-m", p, dir, s.ports, "-j", "MARK", "--set-mark", mc});
        qos_header_service_filter(p, s.ports.c_str(), s.cls);
    }
    // These names are matched by port alone, so they leave before the branches that would use the
    // name as a protocol pattern.
    if (s.name == "windows-telemetry" || s.name == "ubnt-telemetry" || s.name == "ad-telemetry")
        return;
    if (strstr(proto, "l7")) {
        insmod("ipt_layer7 xt_layer7");
        mangle46({"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", s.name, "-j", "MARK", "--set-mark", mc});
    }
    if (strstr(proto, "p2p")) {
        for (const auto &m : p2p_map) {
            if (strcasecmp(m.name, s.name.c_str()))
                continue;
            insmod("ipt_ipp2p xt_ipp2p");
            mangle46({"-A", "SVQOS_SVCS", "-p", "tcp", "-m", "ipp2p", strprintf("--%s", m.opt), "-j", "MARK",
                      "--set-mark", mc});
            // BitTorrent gets two layer-7 matches on top of the ipp2p one; "bt" is tried only on
            // packets of up to 550 bytes.
            if (!strcmp(m.opt, "bit")) {
                mangle46({"-A", "SVQOS_SVCS", "-m", "length", "--length", "0:550", "-m", "layer7", "--l7proto", "bt",
                          "-j", "MARK", "--set-mark", mc});
                mangle46({"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", "bt2", "-j", "MARK", "--set-mark", mc});
            }
            break;
        }
    }
}

// Position matters as well as content: index 0 must stay ICMP, because the loop in qos_rules()
// treats that index as a protocol and passes the others to --tcp-flags as flag names.
const char *const pkt_words[] = {"ICMP", "SYN", "ACK", "FIN", "RST", "URG", "PSH", nullptr};

// Builds filters and chains around one path: a packet first takes over the mark of its connection,
// goes through SVQOS_SVCS only if that mark is still the one for class 0, and then has its mark
// saved to the connection. Later packets of a classified connection so skip the service rules.
// FILTER_IN does this from PREROUTING and FILTER_OUT from POSTROUTING.
void qos_rules(const std::string &face)
{
    // "br0" as the face counts as having no WAN device, and the steps that need one test D for
    // being empty.
    std::string D = face == "br0" ? "" : face;
    char m0[32];
    qos_nfmark(m0, sizeof(m0), 0);
    bool lan = lan_mode();
    bool ifb = qos_queue_kind() == QOS_QUEUE_IFB;
    const char *q0 = qos_queue_dev("imq0"), *q1 = qos_queue_dev("imq1");

    insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
    if (lan) {
        // Bridged frames pass the iptables chains only while these switches are on; without them,
        // traffic between ports of one bridge would never be marked. stop_qos() sets them back to
        // 0.
        writeprocsysnet("bridge/bridge-nf-call-arptables", "1");
        writeprocsysnet("bridge/bridge-nf-call-ip6tables", "1");
        writeprocsysnet("bridge/bridge-nf-call-iptables", "1");
        insmod("ebtables");
    }
    // Filters of an earlier start go first, quietly since there may be none; otherwise the ones
    // added below would pile up beside them.
    if (!D.empty())
        qos_run({"tc", "filter", "del", "dev", D}, 1);
    qos_run({"tc", "filter", "del", "dev", q0}, 1);
    qos_run({"tc", "filter", "del", "dev", q1}, 1);
    if (!lan && !D.empty()) {
        class_filters(D);
        init_ackprio(D.c_str());
    }
    // Traffic redirected at ingress reaches an IFB device before PREROUTING can mark it, so mark
    // filters are put only on the IMQ devices.
    if (!ifb) {
        class_filters(q0);
        if (lan)
            class_filters(q1);
    }

    for (const char *chain : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"}) {
        // A chain has to be empty before -X can remove it. The flush also counts by itself: a
        // chain that another one still jumps to cannot be removed, but it is empty when the rules
        // below are appended.
        qos_mangle({"-F", chain}, 3);
        qos_mangle({"-X", chain}, 3);
        mangle46({"-N", chain});
    }
    mangle46({"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"});
    mangle46({"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"});
    qos_mangle({"-D", "PREROUTING", "-j", "FILTER_IN"}, 3);
    // Inserted at the head, so FILTER_IN runs before whatever else PREROUTING holds. The delete
    // before it keeps a repeated start from leaving two jumps.
    mangle46({"-I", "PREROUTING", "-j", "FILTER_IN"});
    qos_mangle({"-D", "POSTROUTING", "-j", "FILTER_OUT"}, 3);
    mangle46({"-I", "POSTROUTING", "-j", "FILTER_OUT"});

    if (!lan && !D.empty()) {
        if (ifb) {
            qos_ingress_redirect(D.c_str(), "imq0");
        } else {
            imq_rule({"INPUT", "-i", D}, "0");
            imq_rule({"FORWARD", "-i", D}, "0");
        }
    }
    bool clients_done = false;
    if (lan) {
        // LAN mode with a working WAN and no wet interface: traffic from D goes to the first
        // queue, and the rest to the second. In the other LAN-mode cases there is no WAN side to
        // tell apart, so everything goes to the second queue.
        if (wet_interface_count() == 0 && !nvram_match("wan_proto", "disabled")) {
            if (!D.empty()) {
                if (ifb) {
                    qos_ingress_redirect(D.c_str(), "imq0");
                    for (const std::string &i : lanside_ifs(D, false))
                        qos_ingress_redirect(i.c_str(), "imq1");
                } else {
                    imq_rule({"INPUT", "-i", D}, "0");
                    imq_rule({"FORWARD", "-i", D}, "0");
                    imq_rule({"INPUT", "!", "-i", D}, "1");
                    // The "! -o D" leaves forwarded traffic bound for the WAN out of the second
                    // queue, as it is shaped where it leaves D.
                    imq_rule({"FORWARD", "!", "-i", D, "!", "-o", D}, "1");
                }
            }
            client_qos_rules();
            clients_done = true;
        } else if (ifb) {
            for (const std::string &i : lanside_ifs(D, true))
                qos_ingress_redirect(i.c_str(), "imq1");
        } else {
            imq_rule({"INPUT"}, "1");
            imq_rule({"FORWARD"}, "1");
        }
    }
    // client_qos_rules() runs once per call, either in the LAN branch above or here. Both places
    // come after the chains are created and before the service rules are added.
    if (!clients_done)
        client_qos_rules();
    if (!clients_done || !D.empty()) {
        std::string f = wan_face();
        const char *wa = get_wan_ipaddr();
        char sm[32];
        if (!D.empty() && D != "wwan0" && wanactive(wa) && parse_ipv4(wa, nullptr) == 0 &&
            (nvram_matchi("block_loopback", 0) || nvram_match("filter", "off")) && !f.empty() &&
            get_NFServiceMark(sm, sizeof(sm), "FORWARD", 1) == 0) {
            // Marks packets that come from inside but are addressed to the router's own WAN
            // address. This is appended after the FILTER_IN jump, which has already saved the
            // connection's mark, so the next rule has to save it again.
            mangle4({"-A", "PREROUTING", "!", "-i", f, "-d", wa, "-j", "MARK", "--set-mark", sm});
            mangle4({"-A", "PREROUTING", "-j", "CONNMARK", "--save-mark"});
        }
    }
    if (nvram_match("wk_mode", "ospf"))
        mangle46({"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", m0});

    // The services are added in the order of the setting, and the jumps into SVQOS_SVCS follow
    // below.
    for (const qos_service &s : qos_services(nvram_safe_get("svqos_svcs"), "svqos_svcs"))
        service_rules(s);

    mangle46({"-A", "FILTER_IN", "-m", "mark", "--mark", m0, "-j", "SVQOS_SVCS"});
    mangle46({"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"});
    mangle46({"-A", "FILTER_IN", "-j", "RETURN"});
    mangle46({"-A", "FILTER_OUT", "-m", "mark", "--mark", m0, "-j", "SVQOS_SVCS"});
    // Without a working mark match in the filters the class is set here, on
    // the way out; packet types below still win for unclassified packets.
    if (!qos_u32_mark_works()) {
        for (int cls : qos_leaf_classes()) {
            char mc[32];
            if (qos_nfmark(mc, sizeof(mc), cls) == 0)
                mangle46({"-A", "FILTER_OUT", "-m", "mark", "--mark", mc, "-j", "CLASSIFY", "--set-class",
                          strprintf("1:%d", cls)});
        }
    }
    std::string pk = nvram_safe_get("svqos_pkts");
    size_t pos = 0;
    // Walks the "|" list by hand; unlike the service list, the last entry needs no closing bar.
    // For "SYN|ACK" the first bar is at 3, so e is "SYN" and pos 4; no bar follows, so e is "ACK"
    // and pos becomes 7, the end. An empty entry stops the walk, while an unknown word is logged
    // and skipped.
    while (pos < pk.size()) {
        size_t bar = pk.find('|', pos);
        std::string e = pk.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        pos = bar == std::string::npos ? pk.size() : bar + 1;
        while (!e.empty() && e.back() == ' ')
            e.pop_back();
        while (!e.empty() && e.front() == ' ')
            e.erase(0, 1);
        if (e.empty())
            break;
        int idx;
        if (parse_choice(e.c_str(), pkt_words, &idx) != 0) {
            setting_log_bad("svqos_pkts", e.c_str());
            continue;
        }
        if (idx == 0) {
            mangle46({"-A", "FILTER_OUT", "-p", "icmp", "-j", "CLASSIFY", "--set-class", "1:100"});
            qos_header_service_filter("icmp", nullptr, 100);
        } else {
            // The flag is given as both mask and value, so it must be set while the others may be
            // anything. The length limit keeps this to bare control packets: a 52-byte ACK
            // matches, a 1500-byte data packet that also carries ACK does not.
            mangle46({"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", e, e, "-m", "length", "--length",
                      "0:64", "-j", "CLASSIFY", "--set-class", "1:100"});
        }
    }
    // Saving comes after the service jump so that a mark set there reaches the connection. The
    // RETURN rules end the chains: anything appended after them is not reached.
    mangle46({"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"});
    mangle46({"-A", "FILTER_OUT", "-j", "RETURN"});
    mangle46({"-A", "SVQOS_SVCS", "-j", "RETURN"});
}

// "xx" stands in when there is no WAN device of its own. Otherwise the pointer belongs to face,
// which must outlive its use.
const char *wan_dev_of(const std::string &face) { return (face.empty() || face == "br0") ? "xx" : face.c_str(); }

// Written before a shaping start changes the first queue and removed by a
// completed teardown. /var/run starts empty at boot, as the kernel's queues
// do, so while it is absent nothing was shaped since boot and a teardown has
// nothing to delete: its tc commands (one or two per interface) are skipped.
const char *const QOS_SHAPED = "/var/run/qos.shaped";

// Everything of an earlier start: the trees, the redirects, the root
// disciplines of every shaped interface.
void teardown(const std::string &face)
{
    // Reset before the early return, so qos_done reads 0 after any teardown, even one that finds
    // nothing to delete.
    nvram_seti("qos_done", 0);
    // With qos_command_record set the marker is not consulted, and the commands are issued in any
    // case.
    if (!qos_command_record && !f_exists(QOS_SHAPED))
        return;
    deinit_qos(wan_dev_of(face), "imq0", "imq1");
    std::string list, w;
    getIfLists(list);
    const char *prefixes = nvram_match("dsa", "1")
                               ? "bond ixp vlan wlan ra rb apcli wds wl br oet lan wan 10gcopper 10gsfp vxlan ofdm"
                               : "bond eth ixp vlan wlan ra rb apcli wds wl br oet lan wan 10gcopper 10gsfp vxlan ofdm "
                                 "ppp imq tun tap";
    foreach (w, list.c_str(), next) {
        if (parse_ifname(w.c_str()) != 0 || !ifexists(w.c_str()))
            continue;
        bool match = false;
        std::string p;
        // A name is taken when it begins with any of the words: "wl0" through "wl", "br0" through
        // "br". With dsa on, names beginning with eth, ppp, imq, tun or tap are left alone.
        foreach (p, prefixes, pnext)
            match = match || !w.compare(0, p.size(), p);
        if (!match)
            continue;
        qos_run({"tc", "qdisc", "del", "dev", w, "root"}, 1);
        if (qos_queue_kind() == QOS_QUEUE_IFB)
            qos_run({"tc", "qdisc", "del", "dev", w, "ingress"}, 1);
    }
    // Removed last, so a teardown cut short leaves the marker and the next one does the work
    // again.
    unlink(QOS_SHAPED);
}

} // namespace

// A service or protocol name: what a layer-7 or p2p match takes.
static bool service_name(const std::string &s)
{
    if (s.empty() || s.size() > 31)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.' && c != '+')
            return false;
    return true;
}

// Runs one command on the mangle table, for IPv4 and then, if asked for and enabled, for IPv6.
// Commands starting with -D, -X or -F are quiet whatever also6 says, since their target may not
// exist yet.
void qos_mangle(const std::vector<std::string> &args, int also6)
{
    // also6: 1 the IPv6 table too; 2 the same, both quietly (a delete of a
    // rule that may be absent); 3 quiet in both.
    for (int v6 = 0; v6 < 2; v6++) {
        if (v6 && (!also6 || !ipv6_on()))
            break;
        std::vector<std::string> a = {v6 ? "ip6tables" : "iptables", "-t", "mangle"};
        a.insert(a.end(), args.begin(), args.end());
        qos_run(a, also6 >= 2 || (args.size() && (args[0] == "-D" || args[0] == "-X" || args[0] == "-F")));
    }
}

// Turns entries of the form "name protocol ports class |" into records. "ssh tcp 22:22 20 |" gives
// name ssh, protocol tcp, ports "22" and class 20; a real range keeps its "first:last" form. Bad
// values are logged and drop only their own entry, but an entry with fewer than four words ends
// the reading, and those after it are lost.
std::vector<qos_service> qos_services(const char *text, const char *key)
{
    std::vector<qos_service> out;
    // reading stops where no further "|" follows
    for (const std::string &e : terminated_entries(text, '|')) {
        std::vector<std::string> w = entry_words(e);
        if (w.size() < 4)
            break;
        qos_service v;
        int first, last, cls;
        if (!service_name(w[0]) || !service_name(w[1]) ||
            parse_intr(w[3].c_str(), 0, QOS_MARK_MASK, &cls) != 0) {
            setting_log_bad(key, e.c_str());
            continue;
        }
        v.name = w[0];
        v.proto = w[1];
        v.cls = cls;
        if (parse_portrange(w[2].c_str(), &first, &last) == 0) {
            v.ports = first == last ? std::to_string(first) : strprintf("%d:%d", first, last);
        } else if (w[2] != "0" && w[2] != "0:0") {
            // a layer-7 or p2p service has no ports ("0:0")
            setting_log_bad(key, e.c_str());
            continue;
        }
        out.push_back(v);
    }
    return out;
}

// Counts the interfaces whose "<name>_mode" setting is "wet". Only the first 512 characters of the
// list are looked at, cut back to a blank so that no half name is checked.
int wet_interface_count(void)
{
    std::string list, w;
    getIfLists(list);
    if (list.size() > 512)
        list.resize(list.rfind(' ', 512) == std::string::npos ? 512 : list.rfind(' ', 512));
    int n = 0;
    foreach (w, list.c_str(), next)
        if (nvram_nmatch("wet", "%s_mode", w.c_str()))
            n++;
    return n;
}

void bring_up_taken_down(void)
{
    if (qos_taken_down.empty())
        return;
    std::string w;
    foreach (w, qos_taken_down.c_str(), next)
        if (!is_mac80211(w.c_str()))
            ifconfig(w.c_str(), IFUP, nullptr, nullptr);
    // The kernel drops an interface's routes when it goes down, so they are set again once the
    // interfaces are up.
    start_set_routes();
}

// Returns 0 on every path, including a refused or failed start; the outcome is in qos_done, which
// is 1 only if init_qos() succeeded. The order is fixed: teardown, checks, marker, modules, queue
// devices, trees, then rules, since the filters attach to the trees. With run_hooks at 0 the user
// scripts are skipped.
int qos_start(int run_hooks)
{
    std::string face = wan_face();
    // Set before the teardown, because the kernel gives an interface its default discipline when
    // the root one is deleted. With bbr the current default is kept.
    if (!nvram_match("tcp_congestion_control", "bbr"))
        writeprocsysnet("core/default_qdisc", "sfq");
    // A start replaces what an earlier one built: new rates apply, and
    // switching shaping off leaves nothing behind.
    teardown(face);
    if (!nvram_matchi("wshaper_enable", 1)) {
        start_sfe();
        return 0;
    }
    stop_sfe();
    if (!lan_mode() && (nvram_match("wan_proto", "disabled") || wet_interface_count() > 0))
        return 0;
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink"))
        return 0;
    int down = setting_int("wshaper_downlink", 1, 100000000, 0);
    int up = setting_int("wshaper_uplink", 1, 100000000, 0);
    // 0 lies outside the accepted range of 1 to 100000000, so it marks a rate that cannot be used.
    // Leaving here is before the marker and the modules, so nothing has been built yet.
    if (!down || !up)
        return 0;
    int mtu = 1500;
    if (!face.empty())
        parse_intr(getMTU(face.c_str()).c_str(), 576, 9000, &mtu);
    const char *aqd = setting_choice("svqos_aqd", aqd_words, "sfq");
    // Without the mark the next teardown would leave this start's queues.
    if (!qos_command_record && write_file(QOS_SHAPED, "1\n", 0644) != 0) {
        yl_loginfo("qos", "cannot write %s: shaping not started", QOS_SHAPED);
        return 0;
    }
    insmod("imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq");
    if (!strcmp(aqd, "fq_codel"))
        insmod("sch_fq_codel");
    if (!strcmp(aqd, "pie"))
        insmod("sch_pie");
    bool lan = lan_mode();
    if (qos_queue_kind() == QOS_QUEUE_IMQ) {
        for (const char *q : {"imq0", "imq1"}) {
            ifconfig(q, 0, nullptr, nullptr);
            // Outside LAN mode imq1 gets only the call above, with flags 0, and is not configured
            // or brought up.
            if (!strcmp(q, "imq1") && !lan)
                break;
            set_mtu(q, 1500);
            set_txqueuelen(q, 30);
            ifconfig(q, IFUP, nullptr, nullptr);
        }
    }
    int ret = init_qos(nvram_matchi("qos_type", 0) ? "htb" : "hfsc", up, down, wan_dev_of(face), mtu, "imq0", aqd,
                       lan ? "imq1" : nullptr);
    qos_taken_down.clear();
    qos_rules(face);
    bring_up_taken_down();
    qos_taken_down.clear();
    nvram_seti("qos_done", ret == 0 ? 1 : 0);
    if (run_hooks) {
        run_user_scripts(".firewall");
        if (!nvram_empty("rc_firewall") || f_exists("/tmp/.rc_firewall")) {
            setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
            run_setting_script("rc_firewall", nullptr);
        }
    }
    return 0;
}

int start_qos(void) { return qos_start(1); }

// The teardown comes first because a queue module cannot be unloaded while a discipline still uses
// it.
int stop_qos(void)
{
    teardown(wan_face());
    unlink("/tmp/.qos_devs"); // the next start sets the client devices up afresh
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    rmmod("xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red sch_hfsc sch_htb sch_sfq "
          "sch_tbf sch_cbq");
    return 0;
}
