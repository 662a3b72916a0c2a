// Client classes of traffic shaping: a group of classes per MAC address, per
// address or network and per device, the mark rules that put a client's
// unclassified packets into its group, and the lists of shaped addresses.
#include "firewall.h"
#include "nvram.h"
#include "qos.h"
#include "settings.h"
#include "utils.h"

#include <cstring>
#include <unistd.h>

namespace {

// Each traffic-shaping build turns the stored client entries into classes, filters and mangle
// rules. Entries are parsed into records first; client_qos_rules then handles MACs, addresses and
// devices in that order, drawing class numbers from one running counter. Devices are walked three
// times: to make their chains and hook them up, to add classes and service filters, and to append
// the closing rules. The walks must keep the same list order, because the last one recomputes the
// class numbers. Keys of bridged devices pass from one build to the next through a file.
struct client {
    std::string id;    // MAC, address or device
    int n[4] = {0, 0, 0, 0};
    std::string service; // devices: "" for none
};

// Entries separated by "|"; reading stops at the first entry with fewer
// values than its form needs, or where no further "|" follows. A value that
// does not parse leaves its entry out with one log line.
std::vector<client> clients(const char *key, int kind)
{
    std::vector<client> out;
    for (const std::string &e : terminated_entries(nvram_safe_get(key), '|')) {
        std::vector<std::string> w = entry_words(e);
        // MAC: mac n1 n2 label n3 n4; address: addr n1..n4; device: dev n1..n4 [service]
        size_t need = kind == 0 ? 6 : 5;
        if (w.size() < need)
            break;
        client c;
        c.id = w[0];
        bool ok = w[0].size() <= 31;
        if (kind == 0)
            ok = ok && parse_mac(w[0].c_str(), nullptr) == 0 && parse_word(w[3].c_str()) == 0;
        else if (kind == 1)
            ok = ok && parse_cidr4(w[0].c_str(), 1, nullptr, nullptr) == 0;
        else
            ok = ok && parse_ifname(w[0].c_str()) == 0 && parse_word(w[0].c_str()) == 0;
        // A MAC entry has its label between the second and third number. So "MAC 800 400 tv 50 60"
        // and "address 800 400 50 60" both fill n with 800, 400, 50, 60.
        const int idx[2][4] = {{1, 2, 4, 5}, {1, 2, 3, 4}};
        for (int k = 0; k < 4 && ok; k++)
            ok = parse_intr(w[size_t(idx[kind == 0 ? 0 : 1][k])].c_str(), 0, 100000000, &c.n[k]) == 0;
        // A missing sixth word and the word "none" both leave service empty, which later selects
        // the general service list and a default mark for the device.
        if (ok && kind == 2 && w.size() > 5 && w[5] != "none") {
            ok = parse_word(w[5].c_str()) == 0 && w[5].size() <= 31;
            c.service = w[5];
        }
        if (!ok) {
            setting_log_bad(key, e.c_str());
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The rule must begin with its chain name, since -D or -A is put directly in front of it. Deleting
// first keeps a repeated build from stacking copies.
void both(const std::vector<std::string> &rule, int del_first)
{
    if (del_first) {
        std::vector<std::string> d = {"-D"};
        d.insert(d.end(), rule.begin(), rule.end());
        qos_mangle(d, 2);
    }
    std::vector<std::string> a = {"-A"};
    a.insert(a.end(), rule.begin(), rule.end());
    qos_mangle(a, 1);
}

} // namespace

int list_contains(const std::string &list, const char *name)
{
    if (!name || !*name)
        return 0;
    std::string w;
    // Whole words are compared, so "eth1" is not found in "eth10". A word over 255 characters
    // never matches.
    foreach (w, list.c_str(), next)
        if (w.size() <= 255 && w == name)
            return 1;
    return 0;
}

// Keeps the list free of duplicates; a null or empty name leaves it unchanged.
void list_add(std::string &list, const char *name)
{
    if (!name || !*name || list_contains(list, name))
        return;
    if (!list.empty())
        list += ' ';
    list += name;
}

// Bridged client devices are taken down so that the bridge learns them
// anew under the new rules; one whose entry and mode are as at the last
// start keeps its link (no needless outage on every firewall build).
#define QOS_DEVS_FILE "/tmp/.qos_devs"
// Both hold keys separated by blanks, which is why a key joins its parts with commas: a blank
// inside would split it into words that never match.
static std::string devs_before, devs_now;

// The key is recorded before the early return, so an unchanged device stays known to the next
// build. In LAN mode a bridged device comes here twice; the list checks keep its names single.
static void take_down(const std::string &dev, const std::string &key)
{
    if (!list_contains(devs_now, key.c_str()))
        list_add(devs_now, key.c_str());
    if (list_contains(devs_before, key.c_str()))
        return;
    if (!is_mac80211(dev.c_str()))
        ifconfig(dev.c_str(), 0, nullptr, nullptr);
    list_add(qos_taken_down, dev.c_str());
}

void client_qos_rules(void)
{
    char m0[32], mc[32];
    qos_nfmark(m0, sizeof(m0), 0);
    std::string macs, ips;
    insmod("xt_physdev");
    // Each client takes a block of ten numbers, whatever its kind. With two MACs (210, 220) and
    // one address (230), the first device gets 240.
    int base = 210;
    std::vector<qos_service> svcs = qos_services(nvram_safe_get("svqos_svcs"), "svqos_svcs");

    for (const client &c : clients("svqos_macs", 0)) {
        macs += c.id + "\n";
        add_client_classes(base, c.n[0], c.n[1], c.n[2], c.n[3]);
        for (const qos_service &s : svcs)
            add_client_mac_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.cls, base, c.id.c_str());
        add_client_mac_filter(base, c.id.c_str());
        // Only packets still carrying the mark for 0 are given the mark for base + 3, so marks set
        // earlier survive. The mac match knows source addresses only, hence a single rule in
        // FILTER_IN.
        if (qos_nfmark(mc, sizeof(mc), base + 3) == 0)
            qos_mangle({"-A", "FILTER_IN", "-m", "mac", "--mac-source", c.id, "-m", "mark", "--mark", m0, "-j", "MARK",
                        "--set-mark", mc},
                       1);
        base += 10;
    }
    for (const client &c : clients("svqos_ips", 1)) {
        ips += c.id + "\n";
        add_client_classes(base, c.n[0], c.n[1], c.n[2], c.n[3]);
        for (const qos_service &s : svcs)
            add_client_ip_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.cls, base, c.id.c_str());
        add_client_ip_filter(base, c.id.c_str());
        // An address can be either end of a packet in either chain, which makes four rules per
        // client.
        if (qos_nfmark(mc, sizeof(mc), base + 3) == 0)
            for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
                for (const char *dir : {"-s", "-d"})
                    qos_mangle({"-A", chain, dir, c.id, "-m", "mark", "--mark", m0, "-j", "MARK", "--set-mark", mc}, 0);
        base += 10;
    }

    std::vector<client> devs = clients("svqos_devs", 2);
    std::string noservice;
    // These are statics, so an earlier call in the same process would otherwise leave its keys
    // behind.
    devs_before.clear();
    devs_now.clear();
    read_file(QOS_DEVS_FILE, devs_before);
    bool lan = nvram_match("wshaper_dev", "LAN");
    bool ifb = qos_queue_kind() == QOS_QUEUE_IFB;
    for (const client &c : devs) {
        const char *x = c.id.c_str();
        std::string in = strprintf("FILTER_%s_IN", x), out = strprintf("FILTER_%s_OUT", x);
        if (c.service.empty())
            list_add(noservice, x);
        // iptables deletes only an empty chain, so the flush comes first. It also clears the old
        // rules where the delete is refused because a jump still points to the chain.
        for (const std::string &chain : {in, out}) {
            qos_mangle({"-F", chain}, 3);
            qos_mangle({"-X", chain}, 3);
            qos_mangle({"-N", chain}, 1);
        }
        bool bridged = nvram_nmatch("1", "%s_bridged", x);
        // what the device was set up with: name, numbers, service, mode
        std::string key = strprintf("%s,%d,%d,%d,%d,%s,%s", x, c.n[0], c.n[1], c.n[2], c.n[3],
                                    c.service.empty() ? "none" : c.service.c_str(), lan ? "LAN" : "WAN");
        if (lan) {
            if (bridged)
                take_down(c.id, key);
            if (ifb) {
                qos_ingress_redirect(x, "imq0");
            } else if (bridged) {
                // For a bridged port, -i would see the bridge and not the port, so physdev has to
                // name it.
                both({"INPUT", "-m", "physdev", "--physdev-in", x, "-j", "IMQ", "--todev", "0"}, 1);
                both({"FORWARD", "-m", "physdev", "--physdev-in", x, "-j", "IMQ", "--todev", "0"}, 1);
            } else {
                both({"INPUT", "-i", x, "-j", "IMQ", "--todev", "0"}, 0);
                both({"FORWARD", "-i", x, "-j", "IMQ", "--todev", "0"}, 0);
            }
        }
        if (bridged) {
            take_down(c.id, key);
            std::vector<std::string> r1 = {"FILTER_IN", "-m", "physdev", "--physdev-in", x, "-j", in};
            // The outgoing port is known only for frames the bridge itself forwards; packets
            // routed into the bridge do not match this jump.
            std::vector<std::string> r2 = {"FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", x,
                                           "-j", out};
            std::vector<std::string> d1 = {"-D"}, d2 = {"-D"};
            d1.insert(d1.end(), r1.begin(), r1.end());
            d2.insert(d2.end(), r2.begin(), r2.end());
            qos_mangle(d1, 2);
            qos_mangle(d2, 2);
            both(r1, 0);
            both(r2, 0);
        } else {
            qos_mangle({"-D", "FILTER_IN", "-i", x, "-j", in}, 2);
            qos_mangle({"-D", "FILTER_OUT", "-o", x, "-j", out}, 2);
            both({"FILTER_IN", "-i", x, "-j", in}, 0);
            both({"FILTER_OUT", "-o", x, "-j", out}, 0);
        }
    }

    // Remembered because base moves on in the next loop, while the closing loop needs the same
    // starting number.
    int first_dev = base;
    for (const client &c : devs) {
        std::string in = strprintf("FILTER_%s_IN", c.id.c_str()), out = strprintf("FILTER_%s_OUT", c.id.c_str());
        add_client_classes(base, c.n[0], c.n[1], c.n[2], c.n[3]);
        if (!c.service.empty()) {
            qos_filter *list = get_filters_list();
            for (qos_filter *f = list; f && f->name; f++) {
                if (strcmp(f->name, c.service.c_str()) || f->proto < 1 || f->proto > 7 || parse_word(f->name) != 0)
                    continue;
                // The filter is rewritten as a service entry so that qos_services parses it like
                // the general list. For ports 80 to 90 and a fourth device number of 30, the line
                // ends in "80:90 30 |". Only the first usable filter of that name counts.
                std::string line = strprintf("%s %s %d:%d %d |", f->name, qos_proto_word(f->proto), f->portstart,
                                             f->portend, c.n[3]);
                for (const qos_service &s : qos_services(line.c_str(), "svqos_devs"))
                    for (const std::string &chain : {in, out})
                        add_client_dev_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.cls, base,
                                                 chain.c_str());
                break;
            }
            free_filters(list);
        } else if (list_contains(noservice, c.id.c_str()) && !svcs.empty()) {
            for (const qos_service &s : svcs)
                for (const std::string &chain : {in, out})
                    add_client_dev_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.cls, base,
                                             chain.c_str());
        }
        base += 10;
    }

    // With first_dev at 240, the devices' default classes are 243, 253 and so on. The step is
    // taken for devices with their own service too, or later ones would get a neighbour's class.
    int cls = first_dev + 3;
    for (const client &c : devs) {
        std::string in = strprintf("FILTER_%s_IN", c.id.c_str()), out = strprintf("FILTER_%s_OUT", c.id.c_str());
        if (c.service.empty() && qos_nfmark(mc, sizeof(mc), cls) == 0) {
            for (const std::string &chain : {in, out})
                qos_mangle({"-D", chain, "-m", "mark", "--mark", m0, "-j", "MARK", "--set-mark", mc}, 2);
            for (const std::string &chain : {in, out})
                qos_mangle({"-A", chain, "-m", "mark", "--mark", m0, "-j", "MARK", "--set-mark", mc}, 1);
        }
        // RETURN has to be the last rule, as nothing appended after it would be reached. The old
        // one is therefore removed and added again behind the mark rule.
        for (const std::string &chain : {in, out})
            qos_mangle({"-D", chain, "-j", "RETURN"}, 2);
        for (const std::string &chain : {in, out})
            qos_mangle({"-A", chain, "-j", "RETURN"}, 1);
        cls += 10;
    }
    // Without bridged devices the file must go, or a device removed and later configured again
    // with the same values would match its old key and keep its link.
    if (devs_now.empty())
        unlink(QOS_DEVS_FILE);
    else
        write_file(QOS_DEVS_FILE, devs_now, 0644);
    // Lists for other programs: whole files, never half-written.
    if (write_file("/tmp/aqos_macs", macs, 0644) < 0)
        yl_loginfo("qos", "cannot write /tmp/aqos_macs");
    if (write_file("/tmp/aqos_ips", ips, 0644) < 0)
        yl_loginfo("qos", "cannot write /tmp/aqos_ips");
}
