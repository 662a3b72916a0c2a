// Kernel bridges: created, removed and given ports with the bridge socket
// requests; options through sysfs. Which bridge an interface belongs to and
// the bridges' spanning-tree options come from the settings.
#include "nvram.h"
#include "utils.h"

#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int br_ioctl(unsigned long req, const char *bridge, const char *port)
{
    if (!valid_ifname(bridge) || (port && !valid_ifname(port)))
        return -1;
    int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    if (port) {
        struct ifreq ifr = {};
        std::strncpy(ifr.ifr_name, bridge, IFNAMSIZ - 1);
        ifr.ifr_ifindex = (int)if_nametoindex(port);
        r = ifr.ifr_ifindex ? ioctl(fd, req, &ifr) : -1;
    } else {
        char name[IFNAMSIZ] = {};
        std::strncpy(name, bridge, IFNAMSIZ - 1);
        r = ioctl(fd, req, name);
    }
    close(fd);
    return r < 0 ? -1 : 0;
}

int br_write(const char *bridge, const char *leaf, const char *value)
{
    if (!valid_ifname(bridge) || !value)
        return -1;
    std::string path = std::string("/sys/class/net/") + bridge + "/bridge/" + leaf;
    return writestr(path.c_str(), value);
}

int port_write(const char *bridge, const char *port, const char *leaf, const char *value)
{
    if (!valid_ifname(bridge) || !valid_ifname(port) || !value)
        return -1;
    std::string path = std::string("/sys/class/net/") + bridge + "/brif/" + port + "/" + leaf;
    return writestr(path.c_str(), value);
}

// The `bridges` entry of a bridge (fields: name, spanning tree, priority,
// MTU, forward delay, maximum age); empty when it has none.
std::string bridge_entry(const char *bridge)
{
    std::string word, buf;
    foreach(word, nvram_safe_get("bridges"), next) {
        const char *name = getentrybyidx(buf, word.c_str(), 0);
        if (name && bridge && !std::strcmp(name, bridge))
            return word;
    }
    return "";
}

std::string entry_field(const char *bridge, int n, const char *def)
{
    std::string e = bridge_entry(bridge), buf;
    const char *f = e.empty() ? nullptr : getentrybyidx(buf, e.c_str(), n);
    return f && *f ? std::string(f) : std::string(def);
}

bool is_lan_bridge(const char *bridge)
{
    return bridge && (!std::strcmp(bridge, "br0") || !std::strcmp(bridge, nvram_safe_get("lan_ifname")));
}

} // namespace

int br_add_bridge(const char *bridge)
{
    return br_ioctl(SIOCBRADDBR, bridge, nullptr);
}

int br_del_bridge(const char *bridge)
{
    // The kernel refuses to delete a bridge that is up.
    if (ifexists(bridge))
        ifconfig(bridge, 0, nullptr, nullptr);
    return br_ioctl(SIOCBRDELBR, bridge, nullptr);
}

int br_add_interface(const char *bridge, const char *name)
{
    return br_ioctl(SIOCBRADDIF, bridge, name);
}

int br_del_interface(const char *bridge, const char *name)
{
    return br_ioctl(SIOCBRDELIF, bridge, name);
}

int br_set_stp_state(const char *bridge, int on)
{
    return br_write(bridge, "stp_state", on ? "1" : "0");
}

// sysfs takes bridge times in hundredths of a second.
int br_set_bridge_forward_delay(const char *bridge, int seconds)
{
    return br_write(bridge, "forward_delay", std::to_string(seconds * 100).c_str());
}

int br_set_bridge_max_age(const char *bridge, int seconds)
{
    return br_write(bridge, "max_age", std::to_string(seconds * 100).c_str());
}

int br_set_bridge_prio(const char *bridge, const char *prio)
{
    return br_write(bridge, "priority", prio);
}

int br_set_port_prio(const char *bridge, const char *port, const char *prio)
{
    return port_write(bridge, port, "priority", prio);
}

int br_set_path_cost(const char *bridge, const char *port, const char *cost)
{
    return port_write(bridge, port, "path_cost", cost);
}

int br_set_port_hairpin(const char *bridge, const char *port, int on)
{
    return port_write(bridge, port, "hairpin_mode", on ? "1" : "0");
}

// The kernel bridge runs spanning tree per bridge only; it has no switch
// that takes one port out of the protocol. The setting is refused (-1)
// rather than mapped onto a port option with another meaning.
int br_set_port_stp(const char *bridge, const char *port, int)
{
    if (!valid_ifname(bridge) || !valid_ifname(port))
        return -1;
    return -1;
}

const char *getBridge(const char *name, std::string &buf)
{
    if (!name || !*name)
        return nullptr;
    std::string word, field;
    foreach(word, nvram_safe_get("bridgesif"), next) {
        const char *ifn = getentrybyidx(field, word.c_str(), 1);
        if (ifn && !std::strcmp(ifn, name)) {
            getentrybyidx(buf, word.c_str(), 0);
            return buf.c_str();
        }
    }
    // Not assigned by the settings: the bridge it is a port of now, else
    // the LAN bridge, which takes every interface assigned nowhere else.
    std::string link = std::string("/sys/class/net/") + name + "/brport/bridge";
    char target[256];
    ssize_t n = valid_ifname(name) ? readlink(link.c_str(), target, sizeof target - 1) : -1;
    if (n > 0) {
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        buf = base ? base + 1 : target;
        return buf.c_str();
    }
    const char *lan = nvram_safe_get("lan_ifname");
    if (!*lan)
        return nullptr;
    buf = lan;
    return buf.c_str();
}

// Spanning-tree options as configured: the LAN bridge by `lan_stp`
// ("0" off, default off), other bridges by their `bridges` entry (field 1,
// "Off" for off; forward delay field 4, default 15; maximum age field 5,
// default 20).
std::string getBridgeSTPType(const char *bridge)
{
    if (is_lan_bridge(bridge) && bridge_entry(bridge).empty())
        return nvram_match("lan_stp", "1") ? "STP" : "Off";
    std::string t = entry_field(bridge, 1, "Off");
    return t == "Off" ? "Off" : "STP";
}

std::string getBridgeSTP(const char *bridge)
{
    return getBridgeSTPType(bridge) == "Off" ? "0" : "1";
}

std::string getBridgeMaxAge(const char *bridge)
{
    return entry_field(bridge, 5, "20");
}

std::string getBridgeForwardDelay(const char *bridge)
{
    return entry_field(bridge, 4, "15");
}
