// Links: flags, MTU, queue length and MAC by interface request (what the
// kernel has always offered for them, and what emulated targets translate);
// creating and deleting links, VLAN devices and the link list by rtnetlink.
#include "rtnl.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

// Reads and changes network interfaces by name, returning 0 or a positive answer on success and a
// negative errno on failure. Simple properties take one interface request each, with flags read
// first so that the other bits survive a change. Creation goes through link_new, which builds a
// netlink message and lets a callback add attributes particular to the kind; deletion first
// resolves the name to an index. The tests for VLAN, bridge and wireless look for entries in proc
// and sysfs instead, and answer 0 for a bad name or a missing interface.
int klink_index(const char *name)
{
    if (kname_check(name) < 0)
        return -EINVAL;
    unsigned idx = if_nametoindex(name);
    return idx ? (int)idx : -ENODEV;
}

int klink_get_flags(const char *name, unsigned *flags)
{
    struct ifreq ifr = {};
    int r = kifreq(SIOCGIFFLAGS, name, ifr);
    // ifr_flags is a signed short: without the cast a set bit 15 would spread, turning 0x8000 into
    // 0xffff8000.
    if (r == 0 && flags)
        *flags = (unsigned short)ifr.ifr_flags;
    return r;
}

int klink_set_flags(const char *name, unsigned set, unsigned clear)
{
    struct ifreq ifr = {};
    int r = kifreq(SIOCGIFFLAGS, name, ifr);
    if (r < 0)
        return r;
    // Bits are cleared before others are set, so a bit given in both masks ends up set.
    ifr.ifr_flags = (short)(((unsigned short)ifr.ifr_flags & ~clear) | set);
    return kifreq(SIOCSIFFLAGS, name, ifr);
}

int klink_up(const char *name) { return klink_set_flags(name, IFF_UP, 0); }
int klink_down(const char *name) { return klink_set_flags(name, 0, IFF_UP); }

int klink_get_mtu(const char *name, int *mtu)
{
    struct ifreq ifr = {};
    int r = kifreq(SIOCGIFMTU, name, ifr);
    if (r == 0 && mtu)
        *mtu = ifr.ifr_mtu;
    return r;
}

int klink_set_mtu(const char *name, int mtu)
{
    if (mtu <= 0)
        return -EINVAL;
    struct ifreq ifr = {};
    ifr.ifr_mtu = mtu;
    return kifreq(SIOCSIFMTU, name, ifr);
}

int klink_get_txqlen(const char *name, int *len)
{
    struct ifreq ifr = {};
    int r = kifreq(SIOCGIFTXQLEN, name, ifr);
    if (r == 0 && len)
        *len = ifr.ifr_qlen;
    return r;
}

int klink_set_txqlen(const char *name, int len)
{
    if (kname_check(name) < 0 || len < 0)
        return -EINVAL;
    // sysfs first: the same effect as the request below, and the one that
    // emulators translate right on big-endian targets.
    char value[16];
    snprintf(value, sizeof value, "%d", len);
    // Any sysfs failure falls through to the request, whose result is then the one returned.
    if (kfile_write((std::string("/sys/class/net/") + name + "/tx_queue_len").c_str(), value) == 0)
        return 0;
    struct ifreq ifr = {};
    ifr.ifr_qlen = len;
    return kifreq(SIOCSIFTXQLEN, name, ifr);
}

// Writes mac and type on success alone. The type is the ARPHRD_ hardware type, which lets a caller
// tell Ethernet from other links; type may be null, mac may not.
int klink_get_mac(const char *name, unsigned char mac[6], int *type)
{
    struct ifreq ifr = {};
    int r = kifreq(SIOCGIFHWADDR, name, ifr);
    if (r == 0) {
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        if (type)
            *type = ifr.ifr_hwaddr.sa_family;
    }
    return r;
}

int klink_set_mac(const char *name, const unsigned char mac[6])
{
    struct ifreq ifr = {};
    // The kernel compares this with the device's own type, so the call works for Ethernet-type
    // links.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return kifreq(SIOCSIFHWADDR, name, ifr);
}

int klink_rename(const char *name, const char *newname)
{
    if (kname_check(newname) < 0)
        return -EINVAL;
    struct ifreq ifr = {};
    // The zeroed ifreq supplies the terminator after at most 15 copied characters.
    std::strncpy(ifr.ifr_newname, newname, IFNAMSIZ - 1);
    return kifreq(SIOCSIFNAME, name, ifr);
}

int klink_del(const char *name)
{
    int idx = klink_index(name);
    if (idx < 0)
        return idx;
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = idx;
    return rtnl_call(rtnl_msg(RTM_DELLINK, 0, &ifi, sizeof ifi), nullptr, nullptr);
}

namespace {

// Called for each link of the dump; arg is the name list of klink_names. Messages without a name
// are passed over.
int on_link(struct nl_msg *msg, void *arg)
{
    struct nlattr *tb[IFLA_MAX + 1];
    if (rtnl_parse(msg, sizeof(struct ifinfomsg), tb, IFLA_MAX) && tb[IFLA_IFNAME])
        static_cast<std::vector<std::string> *>(arg)->push_back(nla_get_string(tb[IFLA_IFNAME]));
    return NL_OK;
}

// A new link of a kind, with the kind's own attributes added by fill.
int link_new(const char *name, const char *kind, int parent, int (*fill)(struct nl_msg *, int), int arg)
{
    if (kname_check(name) < 0)
        return -EINVAL;
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_UNSPEC;
    // NLM_F_EXCL makes an existing name an error, so a link already there is never altered by a
    // create.
    struct nl_msg *msg = rtnl_msg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    if (!msg)
        return -ENOMEM;
    struct nlattr *info;
    // A parent of 0 means none and leaves IFLA_LINK out. The info nest opened here stays open,
    // since the kind and its data both belong inside it.
    if (nla_put_string(msg, IFLA_IFNAME, name) < 0 || (parent > 0 && nla_put_u32(msg, IFLA_LINK, (uint32_t)parent) < 0) ||
        !(info = nla_nest_start(msg, IFLA_LINKINFO)) || nla_put_string(msg, IFLA_INFO_KIND, kind) < 0) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    // The data nest lies inside the info nest and must be closed first: each end call writes the
    // nest's final length from the message's current tail.
    if (fill) {
        struct nlattr *data = nla_nest_start(msg, IFLA_INFO_DATA);
        if (!data || fill(msg, arg) < 0) {
            nlmsg_free(msg);
            return -ENOMEM;
        }
        nla_nest_end(msg, data);
    }
    nla_nest_end(msg, info);
    return rtnl_call(msg, nullptr, nullptr);
}

// The cast loses nothing because kvlan_add has already limited vid to 1..4094.
int vlan_fill(struct nl_msg *msg, int vid) { return nla_put_u16(msg, IFLA_VLAN_ID, (uint16_t)vid); }

bool sys_has(const char *name, const char *leaf)
{
    struct stat st;
    return kname_check(name) == 0 && stat((std::string("/sys/class/net/") + name + "/" + leaf).c_str(), &st) == 0;
}

} // namespace

// On failure out keeps its former content.
int klink_names(std::vector<std::string> &out)
{
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_UNSPEC;
    std::vector<std::string> names;
    int r = rtnl_call(rtnl_msg(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi), on_link, &names);
    if (r == 0)
        out.swap(names);
    return r;
}

int klink_add(const char *name, const char *kind)
{
    if (!kind || !*kind)
        return -EINVAL;
    return link_new(name, kind, 0, nullptr, 0);
}

int kvlan_add(const char *parent, int vid, const char *name)
{
    // The tag has 12 bits, 0 to 4095, but 802.1Q reserves both ends: 0 marks a frame with priority
    // only, and 4095 is not to be used.
    if (vid < 1 || vid > 4094)
        return -EINVAL;
    int idx = klink_index(parent);
    if (idx < 0)
        return idx;
    return link_new(name, "vlan", idx, vlan_fill, vid);
}

int klink_is_vlan(const char *name)
{
    if (kname_check(name) < 0)
        return 0;
    struct stat st;
    // The proc entry is the quick test; where it is absent, the device type in the uevent file
    // decides.
    if (stat((std::string("/proc/net/vlan/") + name).c_str(), &st) == 0)
        return 1;
    std::string uevent;
    if (read_file((std::string("/sys/class/net/") + name + "/uevent").c_str(), uevent) < 0)
        return 0;
    // The newline in the pattern makes the whole value match, so a longer type that merely starts
    // with "vlan" does not count.
    return uevent.find("DEVTYPE=vlan\n") != std::string::npos;
}

int klink_is_bridge(const char *name) { return sys_has(name, "bridge"); }
int klink_is_wireless(const char *name) { return sys_has(name, "phy80211"); }
