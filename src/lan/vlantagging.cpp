// User-defined tagged VLAN interfaces on top of any interface.
#include "lan.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cstring>
#include <string>

static constexpr size_t ENTRY_MAX = 256;

struct vlan_tag {
    std::string parent, id, prio, kind; // kind "" when the field is absent
    bool has_kind = false;
    std::string name;
};

// 0: the walk ends here; 1: usable; -1: skip this entry.
// The second walk of a routine reads the same entries again: it stays quiet
// so that a bad entry is logged once per run.
static int read_tag(const std::string &entry, vlan_tag &t, bool quiet)
{
    if (entry.size() > ENTRY_MAX)
        return quiet ? -1 : (lan_check_entry(entry, ENTRY_MAX, "vlan_tags"), -1);
    std::string b;
    const char *v = getentrybyidx(b, entry.c_str(), 0);
    if (!v)
        return 0;
    t.parent = v;
    if (!(v = getentrybyidx(b, entry.c_str(), 1)))
        return 0;
    t.id = v;
    v = getentrybyidx(b, entry.c_str(), 2);
    t.prio = (v && *v) ? v : "0";
    v = getentrybyidx(b, entry.c_str(), 3);
    t.has_kind = v && *v;
    t.kind = v ? v : "";
    t.name = t.parent + "." + t.id;
    // The id names the device and is the tag: plain decimal, since ip reads
    // "010" as tag 8 and "0x10" as 16 (the device would say 10 or 0x10).
    // The priority is an 802.1p value.
    if (parse_intr(t.id.c_str(), 0, 4095, nullptr) < 0 || (t.id.size() > 1 && t.id[0] == '0') ||
        parse_intr(t.prio.c_str(), 0, 7, nullptr) < 0) {
        setting_log_bad("vlan_tags", entry.c_str());
        return -1;
    }
    if (quiet)
        return (valid_ifname(t.parent.c_str()) && valid_ifname(t.name.c_str())) ? 1 : -1;
    if (!lan_check_ifname(t.parent.c_str(), "vlan_tags") || !lan_check_ifname(t.name.c_str(), "vlan_tags"))
        return -1;
    return 1;
}

static bool vlan_made(const vlan_tag &t) { return lan_vlan_made(t.name.c_str(), "vlantagging"); }

static void address_step(const char *name)
{
    if (nvram_default_nmatchi(1, 1, "%s_bridged", name))
        ifconfig(name, IFUP, "0.0.0.0", nullptr);
    else
        ifconfig(name, IFUP, nvram_nget("%s_ipaddr", name), nvram_nget("%s_netmask", name));
}

int start_vlantagging(void)
{
    const char *list = nvram_safe_get("vlan_tags");
    std::string entry;
    foreach (entry, list, next) {
        vlan_tag t;
        int r = read_tag(entry, t, false);
        if (r == 0)
            break;
        if (r < 0 || t.kind != "1")
            continue;
        std::string maps[8];
        for (int i = 0; i < 8; i++)
            strcatf(maps[i], "%d:%s", i, t.prio.c_str());
        // "link" and "name" keywords: without them ip takes the parent for
        // the new device's name and refuses the line.
        eval_va("ip", "link", "add", "link", t.parent.c_str(), "name", t.name.c_str(), "type", "vlan", "proto",
                "802.1ad", "id", t.id.c_str(), "egress-qos-map", maps[0].c_str(), maps[1].c_str(), maps[2].c_str(),
                maps[3].c_str(), maps[4].c_str(), maps[5].c_str(), maps[6].c_str(), maps[7].c_str(), nullptr);
        if (vlan_made(t))
            address_step(t.name.c_str());
    }
    foreach (entry, list, next2) {
        vlan_tag t;
        int r = read_tag(entry, t, true);
        if (r == 0)
            break;
        if (r < 0 || (t.has_kind && t.kind != "0"))
            continue;
        eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD", nullptr);
        eval_va("vconfig", "add", t.parent.c_str(), t.id.c_str(), nullptr);
        if (!vlan_made(t))
            continue;
        for (int p = 0; p < 8; p++) {
            std::string ps = std::to_string(p);
            eval_va("vconfig", "set_egress_map", t.name.c_str(), ps.c_str(), t.prio.c_str(), nullptr);
        }
        address_step(t.name.c_str());
    }
    start_set_routes();
    return 0;
}

int stop_vlantagging(void)
{
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD", nullptr);
    const char *list = nvram_safe_get("vlan_tags");
    std::string entry;
    foreach (entry, list, next) {
        vlan_tag t;
        int r = read_tag(entry, t, false);
        if (r == 0)
            break;
        if (r < 0)
            continue;
        if ((t.has_kind ? t.kind : "0") == "0" && ifexists(t.name.c_str()))
            eval_va("vconfig", "rem", t.name.c_str(), nullptr);
    }
    foreach (entry, list, next2) {
        vlan_tag t;
        int r = read_tag(entry, t, true);
        if (r == 0)
            break;
        if (r < 0)
            continue;
        if (t.kind == "1" && ifexists(t.name.c_str()))
            eval_va("ip", "link", "delete", t.name.c_str(), nullptr);
    }
    return 0;
}
