// Kernel bridges, with the effect of the brctl command lines the callers
// describe: thin wrappers over the kernel interface (kernel.h).
#include "kernel.h"
#include "utils.h"

#include <cerrno>
#include <string>

namespace {

// sysfs takes bridge times in hundredths of a second.
std::string centis(int seconds) { return std::to_string(seconds * 100); }

} // namespace

int br_add_bridge(const char *bridge) { return kerrno(kbridge_add(bridge)); }
// The kernel refuses to delete a bridge that is up: taken down first.
int br_del_bridge(const char *bridge) { return kerrno(kbridge_del(bridge)); }
int br_add_interface(const char *bridge, const char *name) { return kerrno(kbridge_attach(bridge, name)); }
int br_del_interface(const char *bridge, const char *name) { return kerrno(kbridge_detach(bridge, name)); }

int br_set_stp_state(const char *bridge, int on) { return kerrno(kbridge_set(bridge, "stp_state", on ? "1" : "0")); }
int br_set_bridge_forward_delay(const char *bridge, int seconds)
{
    return kerrno(kbridge_set(bridge, "forward_delay", centis(seconds).c_str()));
}
int br_set_bridge_max_age(const char *bridge, int seconds)
{
    return kerrno(kbridge_set(bridge, "max_age", centis(seconds).c_str()));
}
int br_set_bridge_prio(const char *bridge, const char *prio) { return kerrno(kbridge_set(bridge, "priority", prio)); }
int br_set_port_prio(const char *bridge, const char *port, const char *prio)
{
    return kerrno(kbridge_port_set(bridge, port, "priority", prio));
}
int br_set_path_cost(const char *bridge, const char *port, const char *cost)
{
    return kerrno(kbridge_port_set(bridge, port, "path_cost", cost));
}
int br_set_port_hairpin(const char *bridge, const char *port, int on)
{
    return kerrno(kbridge_port_set(bridge, port, "hairpin_mode", on ? "1" : "0"));
}

// The kernel bridge runs spanning tree per bridge only; it has no switch
// that takes one port out of the protocol. The setting is refused (-1)
// rather than mapped onto a port option with another meaning.
int br_set_port_stp(const char *, const char *, int) { return -1; }
