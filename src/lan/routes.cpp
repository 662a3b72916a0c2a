// Static routes, default gateways and policy-routing rules.
#include "boot.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wanproto.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Command lines are kept to what the firmware's command buffer holds. A line
// that does not fit is refused rather than cut: a cut line would install a
// different route or rule (a shortened table number or MTU).
static constexpr size_t CMD_MAX = 255;
static constexpr size_t ENTRY_MAX = 511;

// An option is emitted only for a field that is there and not empty: an
// empty value would leave the option word without its argument.
static const char *field(std::string &buf, const char *entry, int idx)
{
    const char *v = getentrybyidx(buf, entry, idx);
    return (v && *v) ? v : nullptr;
}

static bool is_none(const char *gw)
{
    // An unset gateway setting means no gateway, like "0.0.0.0".
    return !gw || !*gw || !std::strcmp(gw, "0.0.0.0");
}

static void replace_default_route(const char *gw)
{
    route_del(nullptr, 0, "0.0.0.0", nullptr, "0.0.0.0");
    route_add(nullptr, 0, "0.0.0.0", gw, "0.0.0.0");
}

static_route_step static_route_plan(const char *entry)
{
    static_route_step st;
    std::string b[12];
    const char *dst = getentrybyidx(b[0], entry, 0);
    const char *mask = getentrybyidx(b[1], entry, 1);
    const char *gw = getentrybyidx(b[2], entry, 2);
    const char *metric = getentrybyidx(b[3], entry, 3);
    const char *dev = getentrybyidx(b[4], entry, 4);
    if (!dst || !mask || !gw || !metric || !dev)
        return st;
    const char *f6 = field(b[6], entry, 6);
    unsigned long flags = f6 ? std::strtoul(f6, nullptr, 16) : 0;
    if (!std::strcmp(dst, "0.0.0.0")) {
        if (!std::strcmp(gw, "0.0.0.0"))
            return st;
        if (!(flags & 4)) {
            st.set_default = true;
            st.gateway = gw;
        }
    }
    if (std::strcmp(dev, "any") && *dev && !lan_check_ifname(dev, "static_route"))
        return st;
    std::string line;
    strcatf(line, "ip route add to %s/%d", dst, getmask(mask));
    if (std::strcmp(gw, "0.0.0.0") && *gw)
        strcatf(line, " via %s", gw);
    if (std::strcmp(dev, "any") && *dev)
        strcatf(line, " dev %s", dev);
    if (std::strcmp(metric, "0") && *metric)
        strcatf(line, " metric %s", metric);
    static const struct {
        unsigned long flag;
        int idx;
        const char *word;
    } opts[] = {
        {0x1, 7, " src "}, {0x2, 8, " scope "}, {0x4, 9, " table "}, {0x8, 10, " mtu "}, {0x10, 11, " advmss "},
    };
    for (const auto &o : opts) {
        const char *v = (flags & o.flag) ? field(b[o.idx], entry, o.idx) : nullptr;
        if (v)
            line.append(o.word).append(v);
    }
    if (line.size() > CMD_MAX) {
        yl_loginfo("lan", "static_route: command too long, skipped: %.64s...", line.c_str());
        st.set_default = false;
        return st;
    }
    st.skip = false;
    st.line = line;
    return st;
}

std::string policy_rule_options(const char *entry, bool *bad)
{
    static const struct {
        unsigned flag;
        int idx; // -1: no value
        const char *word;
        bool ifname;
    } opts[] = {
        {0x1, -1, " not", false},
        {0x2, 1, " from ", false},
        {0x4, 2, " to ", false},
        {0x8, 3, " priority ", false},
        {0x10, 4, " tos ", false},
        {0x20, 5, " fwmark ", false},
        {0x40, 6, " realms ", false},
        {0x80, 7, " table ", false},
        {0x100, 8, " suppress_prefixlength ", false},
        {0x200, 9, " iif ", true},
        {0x8000, 15, " oif ", true},
        {0x400, 10, " nat ", false},
        {0x800, 11, " type ", false},
        {0x1000, 12, " ipproto ", false},
        {0x2000, 13, " sport ", false},
        {0x4000, 14, " dport ", false},
    };
    if (bad)
        *bad = false;
    std::string buf, out;
    const char *f0 = field(buf, entry, 0);
    unsigned long flags = f0 ? std::strtoul(f0, nullptr, 16) : 0;
    for (const auto &o : opts) {
        if (!(flags & o.flag))
            continue;
        if (o.idx < 0) {
            out += " not";
            continue;
        }
        const char *v = field(buf, entry, o.idx);
        if (!v)
            continue;
        if (o.ifname && !lan_check_ifname(v, "pbr_rule")) {
            if (bad)
                *bad = true;
            return "";
        }
        out.append(o.word).append(v);
    }
    return out;
}

static void run_logged(const std::string &line)
{
    yl_debug(0, "%s\n", line.c_str());
    run_words(line);
}

int apply_policy_rules(const char *verb, const char *list)
{
    std::string entry;
    for (const char *next = foreach_first(list ? list : "", entry, " \t\r\n"); !entry.empty();
         next = foreach_last(next, entry, " \t\r\n")) {
        if (!lan_check_entry(entry, ENTRY_MAX, "pbr_rule"))
            continue;
        std::string opts = policy_rule_options(entry.c_str());
        if (opts.empty())
            continue;
        if (std::strlen("ip rule ") + std::strlen(verb) + opts.size() > CMD_MAX) {
            yl_loginfo("lan", "pbr_rule: command too long, skipped: %.64s...", opts.c_str());
            continue;
        }
        // Delete first so that adding a rule twice never doubles it.
        if (!std::strcmp(verb, "add"))
            run_logged("ip rule del" + opts);
        run_logged(std::string("ip rule ") + verb + opts);
    }
    return 0;
}

int start_set_routes(void)
{
    const char *gw = nvram_safe_get("lan_gateway");
    if (!is_none(gw))
        replace_default_route(gw);
    gw = nvram_safe_get("lan_dhcpgw");
    if (!is_none(gw))
        replace_default_route(gw);
    // A tunnel's own address is the WAN's gateway.
    const wan_proto *wan = wan_proto_current();
    gw = nvram_safe_get((wan->flags & WANP_TUNNEL) ? wan->ip_key : "wan_gateway");
    if (!is_none(gw) && !(wan->flags & WANP_NONE))
        replace_default_route(gw);

    std::string entry;
    foreach (entry, nvram_safe_get("static_route"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "static_route"))
            continue;
        static_route_step st = static_route_plan(entry.c_str());
        if (st.skip)
            continue;
        if (st.set_default)
            replace_default_route(st.gateway.c_str());
        run_logged(st.line);
    }

    std::string old;
    if (read_file("/tmp/pbr_old", old) >= 0) {
        if (!old.empty())
            apply_policy_rules("del", old.c_str());
        unlink("/tmp/pbr_old");
    }
    apply_policy_rules("add", nvram_safe_get("pbr_rule"));

    // The route scripts of the DHCP hook's helper, in /tmp: never a file
    // somebody else planted there.
    run_rc_file("/tmp/tvrouting", nullptr);
    run_rc_file("/tmp/udhcpstaticroutes", nullptr);
    return 0;
}
