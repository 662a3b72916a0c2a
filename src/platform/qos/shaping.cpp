// Queue trees of traffic shaping: HTB (or HFSC) classes on the WAN device
// and on the queue devices of incoming traffic (IMQ, or ifb with ingress
// redirects), leaf disciplines, filters and the client groups.
#include "qos.h"
#include "kernel.h"
#include "parse.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <unistd.h>

// Builds the traffic shaping trees by composing tc and iptables commands and passing them to
// qos_run, which either executes them or, while this pointer is set, appends them to the vector as
// text. init_qos comes first: it picks the devices, builds a tree on each and stores the
// successful ones in the shared state. add_client_classes then hangs client groups into those
// trees, and the filter functions steer packets to the classes by header fields or by marks.
// deinit_qos removes the trees and clears the lists.
std::vector<std::string> *qos_command_record = nullptr;

namespace {

struct fixed_class {
    int cls;
    int share; // tenths of the link rate
    int prio;
};
// The shares add up to the link rate; every class may borrow up to it.
const fixed_class fixed[] = {{100, 1, 0}, {10, 3, 1}, {20, 2, 2}, {30, 2, 3}, {40, 2, 4}};
// Unclassified traffic lands here. tc reads class numbers as hexadecimal, but the same decimal
// digits are written in classid, flowid and default, so they still name the same class.
const int default_class = 30;

struct tree {
    std::string dev;
    int rate = 0;      // kbit/s of the link
    int lanside = 0;   // the LAN-side queue device
    int wanside = 0;   // the WAN-side queue device
    int queue = 0;     // a queue device (imq or ifb)
};

// One instance serves the whole process. kind and u32mark keep their probed values even across
// deinit_qos, while trees and leaves are rebuilt by init_qos. redirected is cleared only by
// deinit_qos.
struct state {
    int kind = 0;      // qos_queue_kind, 0 before the probe
    int u32mark = -1;  // -1 before the probe
    bool hfsc = false;
    std::string aqd;   // leaf discipline in use
    bool aqd_missing_logged = false;
    int mtu = 1500;
    std::vector<tree> trees;
    std::vector<int> leaves;
    std::vector<std::string> redirected; // devices with our ingress redirect
} st;

std::string cid(int cls) { return strprintf("1:%d", cls); }

// A small link can round a share down to zero, as 5 * 1 / 10 does, so the rate is raised to 1kbit
// to keep the class valid.
std::string kbit(int rate) { return strprintf("%dkbit", rate < 1 ? 1 : rate); }

int run(std::initializer_list<std::string> args, int quiet = 0) { return qos_run(std::vector<std::string>(args), quiet); }

bool exists(const std::string &dev) { return !dev.empty() && parse_ifname(dev.c_str()) == 0 && ifexists(dev.c_str()); }

// The leaf discipline: the one asked for, or pfifo where the kernel lacks it.
void add_leaf(const tree &t, int cls)
{
    // The leaf gets the digits of its class as its own major number, so class 1:100 carries qdisc
    // 100: and handles stay distinct within a device.
    std::string handle = strprintf("%d:", cls);
    if (st.aqd != "pfifo" && !st.aqd_missing_logged) {
        if (qos_run({"tc", "qdisc", "add", "dev", t.dev, "parent", cid(cls), "handle", handle, st.aqd}, 1) == 0)
            return;
        yl_loginfo("qos", "queue discipline %s not available, pfifo used", st.aqd.c_str());
        // Besides limiting the log to one line, this flag stops further attempts: later leaves go
        // straight to pfifo until init_qos resets it.
        st.aqd_missing_logged = true;
    }
    run({"tc", "qdisc", "add", "dev", t.dev, "parent", cid(cls), "handle", handle, "pfifo"});
}

// rate is the share the class gets under load and ceil is the most it may reach by borrowing. With
// HFSC these become the link-share and upper-limit curves, and prio has no effect.
void add_class(const tree &t, const std::string &parent, int cls, int rate, int ceil, int prio)
{
    // One full frame per round: the MTU plus the 14-byte Ethernet header, so 1514 for an MTU of
    // 1500.
    std::string q = std::to_string(st.mtu + 14);
    if (st.hfsc)
        run({"tc", "class", "add", "dev", t.dev, "parent", parent, "classid", cid(cls), "hfsc", "ls", "rate",
             kbit(rate), "ul", "rate", kbit(ceil)});
    else
        run({"tc", "class", "add", "dev", t.dev, "parent", parent, "classid", cid(cls), "htb", "rate", kbit(rate),
             "ceil", kbit(ceil), "prio", std::to_string(prio), "quantum", q});
}

// The same class numbers are created on several devices, so duplicates are dropped and the list
// holds each leaf number once.
void note_leaf(int cls)
{
    for (int c : st.leaves)
        if (c == cls)
            return;
    st.leaves.push_back(cls);
}

// Replaces whatever root qdisc the device has. Only a failure to add the new root is reported;
// results of the class and leaf commands after it are not checked. The choice between HTB and HFSC
// comes from st.hfsc, which must be settled before the call.
int make_tree(tree &t, const char *type)
{
    // Quiet, because a device without a root qdisc of its own makes this fail harmlessly. Without
    // the deletion an existing root would block the add below.
    run({"tc", "qdisc", "del", "dev", t.dev, "root"}, 1);
    int ret;
    if (st.hfsc)
        ret = run({"tc", "qdisc", "add", "dev", t.dev, "root", "handle", "1:", "hfsc", "default",
                   std::to_string(default_class)});
    else
        ret = run({"tc", "qdisc", "add", "dev", t.dev, "root", "handle", "1:", "htb", "default",
                   std::to_string(default_class)});
    (void)type;
    if (ret != 0)
        return -1;
    // Class 1:1 sits between the root and the traffic classes because HTB lends spare bandwidth
    // among children of a common parent, not among classes directly below the qdisc.
    if (st.hfsc)
        run({"tc", "class", "add", "dev", t.dev, "parent", "1:", "classid", "1:1", "hfsc", "sc", "rate", kbit(t.rate),
             "ul", "rate", kbit(t.rate)});
    else
        run({"tc", "class", "add", "dev", t.dev, "parent", "1:", "classid", "1:1", "htb", "rate", kbit(t.rate),
             "ceil", kbit(t.rate), "quantum", std::to_string(st.mtu + 14)});
    for (const fixed_class &f : fixed) {
        // At 10000 kbit/s, class 10 is given 3000 and class 100 is given 1000, and both may grow
        // to 10000.
        add_class(t, "1:1", f.cls, t.rate * f.share / 10, t.rate, f.prio);
        add_leaf(t, f.cls);
        note_leaf(f.cls);
    }
    return 0;
}

// "u32 match mark" is taken by some kernels that then ignore it: the filter
// read back must still show its mark.
void probe_u32_mark(const std::string &dev)
{
    if (st.u32mark >= 0)
        return;
    if (qos_command_record) { // a recorded run decides nothing on the kernel
        st.u32mark = 1;
        return;
    }
    // Set to unsupported before trying, so that each failure on the way, including a missing
    // temporary file, leaves the cautious answer.
    st.u32mark = 0;
    if (qos_run({"tc", "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "99", "u32", "match",
                 "mark", "0x5a5a", "0xffff", "flowid", "1:100"},
                1) != 0)
        return;
    char path[] = "/tmp/.qos_probe.XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
        std::string redirect = std::string(">") + path;
        const char *argv[] = {"tc", "filter", "show", "dev", dev.c_str(), "parent", "1:", nullptr};
        std::string out;
        if (_evalpid(argv, redirect.c_str(), 10, nullptr) == 0 && read_file(path, out) >= 0)
            st.u32mark = out.find("mark 0x00005a5a 0x0000ffff") != std::string::npos ? 1 : 0;
        unlink(path);
    }
    // Priority 99 is used by no other filter here, so deleting by that priority takes away the
    // probe alone.
    qos_run({"tc", "filter", "del", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "99"}, 1);
    if (!st.u32mark)
        yl_loginfo("qos", "u32 mark match not supported by the kernel, classes set by CLASSIFY rules");
}

const char *const aqds[] = {"sfq", "fq_codel", "pie", "codel", "cake", "fq", "pfifo", "bfifo", nullptr};

// u32 value/mask pairs that together cover first..last.
std::vector<std::pair<int, int>> port_masks(int first, int last)
{
    std::vector<std::pair<int, int>> out;
    long a = first;
    // Each round takes the largest power-of-two block that starts aligned at a and ends by last.
    // For 20..25 the first block is 20 with mask 0xfffc (20..23), the next is 24 with mask 0xfffe
    // (24..25).
    while (a <= last) {
        int size = 1;
        while ((a & (size * 2 - 1)) == 0 && a + size * 2 - 1 <= last && size < 65536)
            size *= 2;
        out.push_back({int(a), 0xffff & ~(size - 1)});
        a += size;
    }
    return out;
}

std::string hex(unsigned v, int width) { return strprintf("0x%0*x", width, v); }

// Filters on the ifb devices; with IMQ the mark filters do this work.
std::vector<const tree *> ifb_trees(int lanside_only)
{
    // The pointers refer to elements of st.trees and become invalid when that vector is changed,
    // so use them at once and do not store them.
    std::vector<const tree *> out;
    if (qos_queue_kind() != QOS_QUEUE_IFB)
        return out;
    for (const tree &t : st.trees)
        if (t.queue && (!lanside_only || t.lanside))
            out.push_back(&t);
    return out;
}

// tc tries lower prio numbers first, so the ACK filter (1) comes before client addresses (2),
// client marks (5) and services (20).
void filter(const tree &t, const char *prio, const std::vector<std::string> &match, int cls)
{
    std::vector<std::string> a = {"tc", "filter", "add", "dev", t.dev, "parent", "1:", "protocol", "ip", "prio", prio,
                                  "u32"};
    a.insert(a.end(), match.begin(), match.end());
    a.push_back("flowid");
    a.push_back(cid(cls));
    qos_run(a);
}

// A mark rule of the client service filters: its ports each way.
void client_rules(const std::vector<std::string> &head, const char *proto, const char *ports, int cls, int base)
{
    int first, last;
    if (!proto || !ports || parse_portrange(ports, &first, &last) != 0)
        return;
    std::string range = first == last ? std::to_string(first) : strprintf("%d:%d", first, last);
    char m0[32], mc[32];
    // The rules match only packets whose class field is still zero, so the first rule that sets a
    // class wins and later ones leave it alone.
    qos_nfmark(m0, sizeof(m0), 0);
    // A class number too large for the mark field yields no rules at all, rather than a truncated
    // mark.
    if (qos_nfmark(mc, sizeof(mc), qos_client_class(base, cls)) != 0)
        return;
    for (const char *p : {"udp", "tcp"}) {
        bool sel = strstr(proto, p) || strstr(proto, "both");
        if (!sel)
            continue;
        // The port may belong to either end of the connection, so one protocol takes two rules and
        // "both" takes four.
        for (const char *dir : {"--dport", "--sport"}) {
            std::vector<std::string> a = {"iptables", "-t", "mangle"};
            a.insert(a.end(), head.begin(), head.end());
            std::vector<std::string> tail = {"-p", p, "-m", p, dir, range, "-m", "mark", "--mark", m0,
                                             "-j", "MARK", "--set-mark", mc};
            a.insert(a.end(), tail.begin(), tail.end());
            qos_run(a);
        }
    }
}

} // namespace

// Returns the command's result, with 0 as success. A recorded command counts as successful, so
// callers continue along their normal path and the full sequence is collected.
int qos_run(const std::vector<std::string> &argv, int quiet)
{
    if (argv.empty())
        return -1;
    if (qos_command_record) {
        std::string line;
        for (const std::string &a : argv)
            line += (line.empty() ? "" : " ") + a;
        qos_command_record->push_back(line);
        return 0;
    }
    // The pointers borrow from argv, which outlives the call; the closing null ends the argument
    // list.
    std::vector<const char *> v;
    for (const std::string &a : argv)
        v.push_back(a.c_str());
    v.push_back(nullptr);
    return _evalpid(v.data(), quiet ? ">/dev/null" : nullptr, 30, nullptr);
}

// The first answer is kept for the rest of the process, so a kind chosen during a recorded run
// also holds for later real ones.
int qos_queue_kind(void)
{
    if (st.kind)
        return st.kind;
    if (qos_command_record) {
        st.kind = QOS_QUEUE_IFB;
        return st.kind;
    }
    // The IMQ module creates its devices as it loads; an ifb device of the
    // same name (no "imq" module) is not one.
    st.kind = (f_exists("/sys/module/imq") && ifexists("imq0")) ? QOS_QUEUE_IMQ : QOS_QUEUE_IFB;
    return st.kind;
}

// Callers use the IMQ names throughout. With ifb, imq0 and imq1 are translated and other names
// give null, which callers treat as no device.
const char *qos_queue_dev(const char *imq)
{
    if (!imq)
        return nullptr;
    if (qos_queue_kind() == QOS_QUEUE_IMQ)
        return imq;
    if (!strcmp(imq, "imq0"))
        return "ifb0";
    if (!strcmp(imq, "imq1"))
        return "ifb1";
    return nullptr;
}

// Also false before the probe has run, since the initial value is -1.
int qos_u32_mark_works(void) { return st.u32mark > 0; }

const std::vector<int> &qos_leaf_classes(void) { return st.leaves; }

// tc takes mark and mask as two separate arguments, so word 1 gives the value and word 2 the mask:
// class 1234 gives "0x4d2" for word 1. The buffer is left empty on failure.
int get_tcfmark(char *buf, size_t len, long cls, int word)
{
    if (!buf || !len)
        return -1;
    buf[0] = '\0';
    if (cls < 0 || cls > QOS_MARK_MASK || (word != 1 && word != 2))
        return -1;
    int n = snprintf(buf, len, "0x%lx", word == 1 ? (unsigned long)cls : (unsigned long)QOS_MARK_MASK);
    if (n < 0 || (size_t)n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// Returns 0 only if at least one device was found and all the trees were built. Trees that
// succeeded stay in use even when the result is -1.
int init_qos(const char *type, int uplink, int downlink, const char *wandev, int mtu, const char *imq0,
             const char *aqd, const char *imq1)
{
    st.trees.clear();
    st.leaves.clear();
    st.aqd_missing_logged = false;
    st.mtu = (mtu >= 576 && mtu <= 9000) ? mtu : 1500;
    int idx;
    // A missing or unlisted name falls back to sfq. A listed one may still be absent from the
    // kernel, which add_leaf finds out.
    st.aqd = (aqd && *aqd && parse_choice(aqd, aqds, &idx) == 0) ? aqd : "sfq";
    if (uplink < 1 || downlink < 1)
        return -1;
    std::vector<tree> want;
    if (wandev && exists(wandev)) {
        tree t;
        t.dev = wandev;
        t.rate = uplink;
        want.push_back(t);
    }
    // The first pass handles imq0, the WAN side, at the downlink rate; the second handles imq1,
    // the LAN side, at the uplink rate.
    for (int k = 0; k < 2; k++) {
        const char *q = qos_queue_dev(k ? imq1 : imq0);
        if (!q || (k && !imq1))
            continue;
        // Queue devices are plain kernel state: no process for them. A
        // device that cannot be made or raised shows in its tree's log line.
        if (!qos_command_record) {
            if (qos_queue_kind() == QOS_QUEUE_IFB && !ifexists(q))
                klink_add(q, "ifb");
            klink_up(q);
        }
        tree t;
        t.dev = q;
        t.rate = k ? uplink : downlink;
        t.queue = 1;
        t.lanside = k;
        t.wanside = !k;
        want.push_back(t);
    }
    st.hfsc = false;
    if (type && !strcmp(type, "hfsc") && !want.empty()) {
        // No HFSC in the kernel: HTB, with one line.
        if (qos_command_record ||
            run({"tc", "qdisc", "add", "dev", want[0].dev, "root", "handle", "1:", "hfsc"}, 1) == 0)
            st.hfsc = true;
        else
            yl_loginfo("qos", "hfsc not available, htb used");
        // The trial qdisc must go whether or not it was accepted, since make_tree builds its own
        // on the same device.
        run({"tc", "qdisc", "del", "dev", want[0].dev, "root"}, 1);
    }
    int ret = want.empty() ? -1 : 0;
    for (tree &t : want) {
        if (make_tree(t, type) != 0) {
            yl_loginfo("qos", "cannot create the queue tree of %s", t.dev.c_str());
            ret = -1;
            continue;
        }
        st.trees.push_back(t);
        // Has to follow make_tree, because the trial filter attaches to the root 1: and points to
        // class 1:100. Calls after the first return at once.
        probe_u32_mark(t.dev);
    }
    return ret;
}

// Deletions run quietly because parts may already be gone. The cached queue kind is still needed
// here to decide about ingress qdiscs and device removal.
void deinit_qos(const char *wandev, const char *imq0, const char *imq1)
{
    if (wandev && exists(wandev)) {
        run({"tc", "qdisc", "del", "dev", wandev, "root"}, 1);
        if (qos_queue_kind() == QOS_QUEUE_IFB)
            run({"tc", "qdisc", "del", "dev", wandev, "ingress"}, 1);
    }
    for (const char *imq : {imq0, imq1}) {
        const char *q = qos_queue_dev(imq);
        if (!q || !(qos_command_record || ifexists(q)))
            continue;
        run({"tc", "qdisc", "del", "dev", q, "root"}, 1);
        // ifb devices are deleted as links, whereas IMQ devices come from their module and just
        // lose their root qdisc.
        if (qos_queue_kind() == QOS_QUEUE_IFB && !qos_command_record)
            klink_del(q);
    }
    st.trees.clear();
    st.leaves.clear();
    st.redirected.clear();
}

// Byte 33 is the TCP flags byte, 20 + 13, which holds only because the first byte's low nibble
// must be 5, a 20-byte header. Mask 0xffc0 on the total length lets 52 pass and stops 64.
void init_ackprio(const char *dev)
{
    if (!dev || parse_ifname(dev) != 0)
        return;
    // TCP, IP header without options, total length below 64, ACK alone.
    run({"tc", "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
         "protocol", "6", "0xff", "match", "u8", "0x05", "0x0f", "at", "0", "match", "u16", "0x0000", "0xffc0", "at",
         "2", "match", "u8", "0x10", "0xff", "at", "33", "flowid", "1:100"});
}

void qos_ingress_redirect(const char *dev, const char *imq)
{
    const char *q = qos_queue_dev(imq);
    if (qos_queue_kind() != QOS_QUEUE_IFB || !q || !dev || parse_ifname(dev) != 0 ||
        !(qos_command_record || ifexists(dev)))
        return;
    std::string d = dev;
    bool have = false;
    for (const std::string &r : st.redirected)
        have = have || r == d;
    // One queue device per device: a second redirect would never be reached.
    if (have)
        return;
    // A device holds one ingress qdisc, so a leftover one is removed before adding ours.
    run({"tc", "qdisc", "del", "dev", d, "ingress"}, 1);
    run({"tc", "qdisc", "add", "dev", d, "handle", "ffff:", "ingress"});
    st.redirected.push_back(d);
    for (const char *proto : {"ip", "ipv6"})
        run({"tc", "filter", "add", "dev", d, "parent", "ffff:", "protocol", proto, "prio", "10", "u32", "match",
             "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev", q});
}

// Takes effect only with ifb queues, as ifb_trees is empty otherwise. Apart from "icmp", only
// "tcp" and "udp" are accepted here; "both" adds nothing.
void qos_header_service_filter(const char *proto, const char *ports, int cls)
{
    if (!proto)
        return;
    for (const tree *t : ifb_trees(0)) {
        if (!strcmp(proto, "icmp")) {
            filter(*t, "20", {"match", "ip", "protocol", "1", "0xff"}, cls);
            continue;
        }
        int first, last;
        if (!ports || parse_portrange(ports, &first, &last) != 0)
            return;
        const char *num = !strcmp(proto, "tcp") ? "6" : !strcmp(proto, "udp") ? "17" : nullptr;
        if (!num)
            return;
        // u32 has no range match, so the range is split into masked blocks, tried as source and as
        // destination port. Ports 20..25 need two blocks and thus four filters per tree.
        for (auto &pm : port_masks(first, last))
            for (const char *dir : {"sport", "dport"})
                filter(*t, "20",
                       {"match", "ip", "protocol", num, "0xff", "match", "ip", dir, std::to_string(pm.first),
                        hex(unsigned(pm.second), 4)},
                       cls);
    }
}

// Folds the general classes into a client's three leaves. With base 50, class 20 goes to 51, class
// 40 to 52, and class 30 or an unknown number to 53.
int qos_client_class(int base, int cls)
{
    if (cls == 100 || cls == 10 || cls == 20)
        return base + 1;
    if (cls == 40)
        return base + 2;
    return base + 3;
}

int add_client_classes(int base, int up, int down, int lanrate, int prio)
{
    // The step of ten leaves room for base+1 to base+3, and the upper limit keeps the digits to
    // four, which still fit tc's 16-bit hexadecimal class number.
    if (base < 10 || base > 9990 || base % 10)
        return -1;
    // An unknown prio class gets 3, the same priority as class 30.
    int p = 3;
    for (const fixed_class &f : fixed)
        if (f.cls == prio)
            p = f.prio;
    for (const tree &t : st.trees) {
        // The WAN queue uses the client's down rate, the LAN queue lanrate if given and otherwise
        // up, and the WAN device itself up. A rate below 1 means the client may use the whole
        // link.
        int rate = t.wanside ? down : t.lanside ? (lanrate > 0 ? lanrate : up) : up;
        if (rate < 1)
            rate = t.rate;
        add_class(t, "1:1", base, rate, rate, p);
        // Tenths of the client's rate: 8000 gives leaves of 4000, 1600 and 2400, each able to
        // borrow up to 8000 from the group class.
        const int share[] = {5, 2, 3};
        for (int k = 1; k <= 3; k++) {
            add_class(t, cid(base), base + k, rate * share[k - 1] / 10, rate, p);
            add_leaf(t, base + k);
        }
        char value[16], mask[16];
        if (qos_u32_mark_works() && qos_queue_kind() == QOS_QUEUE_IMQ) {
            for (int k = 1; k <= 3; k++)
                if (get_tcfmark(value, sizeof(value), base + k, 1) == 0 &&
                    get_tcfmark(mask, sizeof(mask), base + k, 2) == 0)
                    filter(t, "5", {"match", "mark", value, mask}, base + k);
        }
    }
    for (int k = 1; k <= 3; k++)
        note_leaf(base + k);
    return 0;
}

void add_client_mac_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                              const char *mac)
{
    (void)name;
    if (!mac || parse_mac(mac, nullptr) != 0)
        return;
    // A MAC match can test only the sender, so there is one chain and no destination rule.
    client_rules({"-A", "FILTER_IN", "-m", "mac", "--mac-source", mac}, proto, ports, cls, base);
}

void add_client_ip_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                             const char *addr)
{
    (void)name;
    if (!addr || parse_cidr4(addr, 1, nullptr, nullptr) != 0)
        return;
    // Both chains are paired with both address directions, so a single port and protocol gives
    // eight rules.
    for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
        for (const char *dir : {"-s", "-d"})
            client_rules({"-A", chain, dir, addr}, proto, ports, cls, base);
}

void add_client_dev_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                              const char *chain)
{
    (void)name;
    // iptables limits chain names to 28 characters, so a longer one is refused here.
    if (!chain || parse_word(chain) != 0 || strlen(chain) > 28)
        return;
    client_rules({"-A", chain}, proto, ports, cls, base);
}

void add_client_mac_filter(int base, const char *mac)
{
    unsigned char b[6];
    // The address is split to suit u32: 00:11:22:33:44:55 is matched as 0x00112233 at -8 and
    // 0x4455 at -4. The filters go on LAN-side ifb trees only.
    if (!mac || parse_mac(mac, b) != 0)
        return;
    // At ingress the source MAC lies 8 bytes before the network header.
    for (const tree *t : ifb_trees(1))
        filter(*t, "2",
               {"match", "u32", hex(unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3], 8),
                "0xffffffff", "at", "-8", "match", "u16", hex(unsigned(b[4]) << 8 | b[5], 4), "0xffff", "at", "-4"},
               base + 3);
}

void add_client_ip_filter(int base, const char *addr)
{
    struct in_addr a;
    int bits;
    if (!addr || parse_cidr4(addr, 1, &a, &bits) != 0)
        return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    std::string net = strprintf("%s/%d", text, bits);
    // On the LAN-side queue the client is the sender, on the WAN-side queue the receiver. Its
    // traffic goes to base+3, the same leaf that qos_client_class uses for unlisted classes.
    for (const tree *t : ifb_trees(0))
        filter(*t, "2", {"match", "ip", t->lanside ? "src" : "dst", net}, base + 3);
}
