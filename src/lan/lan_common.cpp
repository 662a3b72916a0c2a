// Small helpers shared by the LAN files.
#include "lan.h"
#include "utils.h"

#include <string>

// Checks that let a caller skip one bad item and carry on with the rest: each returns 1 for a
// usable item, and otherwise writes one log line and returns 0.
int lan_check_ifname(const char *name, const char *what)
{
    if (valid_ifname(name))
        return 1;
    // A null name is logged as empty text, and the precision cuts a long one to 64 characters.
    yl_loginfo("lan", "%s: skipping unusable interface name \"%.64s\"", what, name ? name : "");
    return 0;
}

int lan_check_entry(const std::string &entry, size_t max, const char *what)
{
    if (entry.size() <= max)
        return 1;
    yl_loginfo("lan", "%s: skipping an entry of %zu characters (at most %zu)", what, entry.size(), max);
    return 0;
}

int lan_vlan_made(const char *name, const char *tag)
{
    if (ifexists(name))
        return 1;
    yl_loginfo(tag, "VLAN device %s does not exist after its step", name);
    return 0;
}
