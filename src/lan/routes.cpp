// Static routes, default gateways and policy-routing rules. Every field of
// an entry passes its parser before it becomes part of a route record or an
// argument of "ip rule"; an entry with a field that does not parse is left
// out whole, with one log line, and the others still apply.
#include "boot.h"
#include "kernel.h"
#include "lan.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wanproto.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <string>
#include <unistd.h>
#include <vector>

static constexpr size_t ENTRY_MAX = 511;

// The fields of an entry, split where the configuration pages split them.
static const char FIELD_SEPS[] = "><:,";

// An option selected by the flags takes effect only when its field is there
// and not empty.
static const char *given(const std::vector<std::string> &f, size_t i)
{
    return i < f.size() && !f[i].empty() ? f[i].c_str() : nullptr;
}

static bool is_none(const char *gw)
{
    // An unset gateway setting means no gateway, like "0.0.0.0".
    return !gw || !*gw || !std::strcmp(gw, "0.0.0.0");
}

// The main table's default route via gw (a checked address), in place of
// the first one there. A gateway the kernel refuses (on no link of the
// router) leaves the route that was there: one bad gateway never takes the
// router off the Internet.
static void replace_default_route(const char *gw, const char *what)
{
    std::vector<kroute> routes;
    kroute old;
    bool had = false;
    if (kroute_list(AF_INET, RT_TABLE_MAIN, routes) == 0)
        for (const kroute &r : routes)
            if (!r.dst_len && r.type == RTN_UNICAST) {
                old = r;
                had = true;
                break;
            }
    route_del(nullptr, 0, "0.0.0.0", nullptr, "0.0.0.0");
    if (route_add(nullptr, 0, "0.0.0.0", gw, "0.0.0.0") == 0)
        return;
    int e = errno;
    yl_loginfo("lan", "%s: the kernel refused the default route via %s: %s", what, gw, std::strerror(e));
    if (had)
        kroute_add(old);
}

// The default route via the gateway a setting names; a setting that is no
// address is left out with one line.
static void default_route_of(const char *key)
{
    const char *gw = nvram_safe_get(key);
    if (is_none(gw))
        return;
    if (parse_ipv4(gw, nullptr) < 0) {
        setting_log_bad(key, nullptr);
        return;
    }
    replace_default_route(gw, key);
}

// A routing table: its number, or one of the names every system has.
static int parse_table(const char *s, int *table)
{
    static const char *const names[] = {"default", "main", "local", nullptr};
    int i;
    if (parse_choice(s, names, &i) == 0) {
        *table = RT_TABLE_DEFAULT + i;
        return 0;
    }
    return parse_intr(s, 1, INT_MAX, table);
}

static int parse_scope(const char *s, int *scope)
{
    static const char *const names[] = {"global", "universe", "site", "link", "host", "nowhere", nullptr};
    static const int values[] = {RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_SITE, RT_SCOPE_LINK, RT_SCOPE_HOST,
                                 RT_SCOPE_NOWHERE};
    int i;
    if (parse_choice(s, names, &i) == 0) {
        *scope = values[i];
        return 0;
    }
    return parse_intr(s, 0, 255, scope);
}

enum { SR_SRC = 0x1, SR_SCOPE = 0x2, SR_TABLE = 0x4, SR_MTU = 0x8, SR_ADVMSS = 0x10 };

static_route_step static_route_plan(const char *entry)
{
    static_route_step st;
    const std::vector<std::string> f = entry_fields(entry, FIELD_SEPS);
    // Destination, mask, gateway, metric and interface are there; the last
    // three may be empty.
    if (f.size() < 5)
        return st;
    struct in_addr dst, gw = {}, src;
    int len, metric = 0;
    uint64_t flags = 0;
    kroute r;
    const char *dev = f[4].c_str(), *v;
    if (parse_ipv4(f[0].c_str(), &dst) < 0 || parse_netmask(f[1].c_str(), &len) < 0 ||
        (given(f, 2) && parse_ipv4(f[2].c_str(), &gw) < 0) ||
        (given(f, 3) && parse_intr(f[3].c_str(), 0, INT_MAX, &metric) < 0) ||
        (*dev && std::strcmp(dev, "any") && parse_ifname(dev) < 0) ||
        (given(f, 6) && parse_hex(f[6].c_str(), UINT32_MAX, &flags) < 0))
        return st;
    // Host bits in the destination name no network: the kernel refuses it.
    if (dst.s_addr & ~ipv4_mask(len))
        return st;
    if ((flags & SR_SRC) && (v = given(f, 7))) {
        if (parse_ipv4(v, &src) < 0)
            return st;
        r.src = kaddr_v4(src);
    }
    if (((flags & SR_SCOPE) && (v = given(f, 8)) && parse_scope(v, &r.scope) < 0) ||
        ((flags & SR_TABLE) && (v = given(f, 9)) && parse_table(v, &r.table) < 0) ||
        ((flags & SR_MTU) && (v = given(f, 10)) && parse_intr(v, 68, 65535, &r.mtu) < 0) ||
        ((flags & SR_ADVMSS) && (v = given(f, 11)) && parse_intr(v, 1, 65535, &r.advmss) < 0))
        return st;
    st.bad = false;
    // The pages' empty row: a default route without a gateway.
    if (!dst.s_addr && !gw.s_addr)
        return st;
    if (len)
        r.dst = kaddr_v4(dst);
    r.dst_len = len;
    if (gw.s_addr)
        r.gateway = kaddr_v4(gw);
    if (std::strcmp(dev, "any"))
        r.dev = dev;
    r.metric = metric;
    st.set_default = !len && r.table == RT_TABLE_MAIN;
    st.route = r;
    st.skip = false;
    return st;
}

static void add_static_route(const kroute &r)
{
    int e = kroute_add(r);
    // There already: from the previous start, or an equal entry before.
    if (e < 0 && e != -EEXIST)
        yl_loginfo("lan", "static_route: the kernel refused the route to %s/%d: %s",
                   r.dst.family ? kaddr_text(r.dst).c_str() : "0.0.0.0", r.dst_len, std::strerror(-e));
}

// ---- Policy rules -------------------------------------------------------------
// Each value is written back in the form ip(8) reads with the meaning it
// had here: ip reads "010" as octal and a TOS as hex, for instance.

static bool v_prefix(const char *s, std::string &out)
{
    struct in_addr a;
    int bits;
    if (!std::strcmp(s, "all")) {
        out = s;
        return true;
    }
    if (parse_cidr4(s, 1, &a, &bits) < 0)
        return false;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    out = strprintf("%s/%d", buf, bits);
    return true;
}

static bool v_u32(const char *s, std::string &out)
{
    uint64_t v;
    if (parse_uint(s, 0, UINT32_MAX, &v) < 0)
        return false;
    out = std::to_string(v);
    return true;
}

static bool v_tos(const char *s, std::string &out)
{
    uint64_t v;
    if (parse_hex(s, 0xff, &v) < 0)
        return false;
    out = strprintf("0x%02x", unsigned(v));
    return true;
}

// "0x" and hex digits, or decimal digits without a leading 0.
static int parse_mark(const char *s, uint32_t *out)
{
    uint64_t v;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex ? parse_hex(s, UINT32_MAX, &v) < 0 : ((s[0] == '0' && s[1]) || parse_uint(s, 0, UINT32_MAX, &v) < 0))
        return -1;
    *out = uint32_t(v);
    return 0;
}

static bool v_fwmark(const char *s, std::string &out)
{
    const char *slash = std::strchr(s, '/');
    std::string mark(s, slash ? size_t(slash - s) : std::strlen(s));
    uint32_t m, mask;
    if (parse_mark(mark.c_str(), &m) < 0 || (slash && parse_mark(slash + 1, &mask) < 0))
        return false;
    out = slash ? strprintf("0x%x/0x%x", m, mask) : strprintf("0x%x", m);
    return true;
}

static bool v_realms(const char *s, std::string &out)
{
    const char *slash = std::strchr(s, '/');
    std::string from(s, slash ? size_t(slash - s) : std::strlen(s));
    int a, b = 0;
    if (parse_intr(from.c_str(), 0, 255, &a) < 0 || (slash && parse_intr(slash + 1, 0, 255, &b) < 0))
        return false;
    out = slash ? strprintf("%d/%d", a, b) : std::to_string(a);
    return true;
}

static bool v_table(const char *s, std::string &out)
{
    int t;
    if (parse_table(s, &t) < 0)
        return false;
    out = std::to_string(t);
    return true;
}

static bool v_suppress(const char *s, std::string &out)
{
    int n;
    if (parse_intr(s, 0, 32, &n) < 0)
        return false;
    out = std::to_string(n);
    return true;
}

static bool v_ifname(const char *s, std::string &out)
{
    if (parse_ifname(s) < 0)
        return false;
    out = s;
    return true;
}

static bool v_ipv4(const char *s, std::string &out)
{
    if (parse_ipv4(s, nullptr) < 0)
        return false;
    out = s;
    return true;
}

static bool v_type(const char *s, std::string &out)
{
    static const char *const types[] = {"unicast", "blackhole", "unreachable", "prohibit", "nat", nullptr};
    if (parse_choice(s, types, nullptr) < 0)
        return false;
    out = s;
    return true;
}

static bool v_proto(const char *s, std::string &out)
{
    static const char *const names[] = {"tcp", "udp", "icmp", "sctp", nullptr};
    int n;
    if (parse_choice(s, names, nullptr) == 0) {
        out = s;
        return true;
    }
    if (parse_intr(s, 0, 255, &n) < 0)
        return false;
    out = std::to_string(n);
    return true;
}

static bool v_ports(const char *s, std::string &out)
{
    int a, b;
    if (parse_portrange(s, &a, &b) < 0)
        return false;
    out = a == b ? std::to_string(a) : strprintf("%d-%d", a, b);
    return true;
}

// A value, as its parser wrote it back, that the kernel takes for "any":
// a rule with only such options matches every packet.
static bool selects_nothing(int idx, const std::string &v)
{
    switch (idx) {
    case 1:
    case 2: return v == "all" || (v.size() > 2 && !v.compare(v.size() - 2, 2, "/0"));
    case 4: return v == "0x00";
    case 5: return v == "0x0" || v == "0x0/0x0";
    case 6: return v == "0" || v == "0/0";
    case 11: return v == "unicast";
    case 12: return v == "0";
    default: return false;
    }
}

std::vector<std::string> policy_rule_args(const char *entry, bool *bad)
{
    static const struct {
        unsigned flag;
        int idx; // -1: no value
        const char *word;
        bool (*value)(const char *, std::string &);
    } opts[] = {
        {0x1, -1, "not", nullptr},
        {0x2, 1, "from", v_prefix},
        {0x4, 2, "to", v_prefix},
        {0x8, 3, "priority", v_u32},
        {0x10, 4, "tos", v_tos},
        {0x20, 5, "fwmark", v_fwmark},
        {0x40, 6, "realms", v_realms},
        {0x80, 7, "table", v_table},
        {0x100, 8, "suppress_prefixlength", v_suppress},
        {0x200, 9, "iif", v_ifname},
        {0x8000, 15, "oif", v_ifname},
        {0x400, 10, "nat", v_ipv4},
        {0x800, 11, "type", v_type},
        {0x1000, 12, "ipproto", v_proto},
        {0x2000, 13, "sport", v_ports},
        {0x4000, 14, "dport", v_ports},
    };
    if (bad)
        *bad = true;
    const std::vector<std::string> f = entry_fields(entry, FIELD_SEPS);
    uint64_t flags = 0;
    if (given(f, 0) && parse_hex(f[0].c_str(), UINT32_MAX, &flags) < 0)
        return {};
    std::vector<std::string> out;
    // What tells the rule apart from the kernel's own rules (below).
    bool selects = false;
    int priority = -1, table = -1;
    for (const auto &o : opts) {
        if (!(flags & o.flag))
            continue;
        if (o.idx < 0) {
            out.push_back(o.word);
            continue;
        }
        const char *v = given(f, size_t(o.idx));
        std::string value;
        if (!v)
            continue;
        if (!o.value(v, value))
            return {};
        if (o.idx == 3)
            priority = std::stoi(value);
        else if (o.idx == 7)
            table = std::stoi(value);
        else if (!selects_nothing(o.idx, value))
            selects = true;
        out.push_back(o.word);
        out.push_back(value);
    }
    // "ip rule del" takes the first rule that has every option given: one
    // that selects no packets of its own would take the kernel's rule for
    // the local, main or default table, and with the local one gone the
    // router no longer receives a packet addressed to it.
    static const struct {
        int priority, table;
    } builtin[] = {{0, RT_TABLE_LOCAL}, {32766, RT_TABLE_MAIN}, {32767, RT_TABLE_DEFAULT}};
    if (!out.empty() && !selects)
        for (const auto &b : builtin)
            if ((priority < 0 || priority == b.priority) && (table < 0 || table == b.table))
                return {};
    if (bad)
        *bad = false;
    return out;
}

static int run_rule(const char *verb, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"ip", "rule", verb};
    argv.insert(argv.end(), args.begin(), args.end());
    if (yl_debug_enabled(0)) {
        std::string line;
        for (const std::string &w : argv)
            line += (line.empty() ? "" : " ") + w;
        yl_debug(0, "%s\n", line.c_str());
    }
    return eval_words(argv);
}

// Copies an earlier start may have left, deleted with the rule.
static constexpr int RULE_COPIES_MAX = 64;

int apply_policy_rules(const char *verb, const char *list)
{
    std::vector<std::vector<std::string>> rules;
    std::string entry;
    for (const char *next = foreach_first(list ? list : "", entry, " \t\r\n"); !entry.empty();
         next = foreach_last(next, entry, " \t\r\n")) {
        if (!lan_check_entry(entry, ENTRY_MAX, "pbr_rule"))
            continue;
        bool bad;
        std::vector<std::string> args = policy_rule_args(entry.c_str(), &bad);
        if (bad)
            setting_log_bad("pbr_rule", entry.c_str());
        if (!args.empty())
            rules.push_back(std::move(args));
    }
    const bool add = !std::strcmp(verb, "add");
    if (!add && std::strcmp(verb, "del")) {
        for (const auto &args : rules)
            run_rule(verb, args);
        return 0;
    }
    // "ip rule del" takes the first rule that has every option given, which
    // may be another entry's rule with one option more. Every delete comes
    // before every add, and deletes until nothing matches: a rule deleted
    // for another entry's sake is added again, and a start leaves each rule
    // once however often it runs.
    for (const auto &args : rules)
        for (int i = 0; i < RULE_COPIES_MAX && run_rule("del", args) == 0; i++)
            ;
    if (add)
        for (const auto &args : rules)
            run_rule("add", args);
    return 0;
}

int start_set_routes(void)
{
    default_route_of("lan_gateway");
    default_route_of("lan_dhcpgw");
    // A tunnel's own address is the WAN's gateway.
    const wan_proto *wan = wan_proto_current();
    if (!(wan->flags & WANP_NONE))
        default_route_of((wan->flags & WANP_TUNNEL) ? wan->ip_key : "wan_gateway");

    std::string entry;
    foreach (entry, nvram_safe_get("static_route"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "static_route"))
            continue;
        static_route_step st = static_route_plan(entry.c_str());
        if (st.bad)
            setting_log_bad("static_route", entry.c_str());
        if (st.skip)
            continue;
        if (st.set_default)
            replace_default_route(kaddr_text(st.route.gateway).c_str(), "static_route");
        add_static_route(st.route);
    }

    // The configuration interface's note of the previous rules, in /tmp:
    // a link or a file somebody else planted there deletes no rule.
    int fd = open_own_file("/tmp/pbr_old", O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        std::string old;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            old.append(buf, size_t(n));
        close(fd);
        if (!old.empty())
            apply_policy_rules("del", old.c_str());
    } else if (errno != ENOENT) {
        yl_loginfo("lan", "/tmp/pbr_old skipped: not a file of our own");
    }
    unlink("/tmp/pbr_old");
    apply_policy_rules("add", nvram_safe_get("pbr_rule"));

    // The route scripts of the DHCP hook's helper, in /tmp: never a file
    // somebody else planted there.
    run_rc_file("/tmp/tvrouting", nullptr);
    run_rc_file("/tmp/udhcpstaticroutes", nullptr);
    return 0;
}
