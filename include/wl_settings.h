// Per-interface wireless settings, "<ifname>_<name>", as every wireless
// writer reads them: numbers through the typed layer, texts raw for the
// writer's own quoting.
#pragma once
#include <string>

namespace wlset {

std::string key_of(const char *ifname, const char *name);
const char *get(const char *ifname, const char *name);
const char *get_def(const char *ifname, const char *name, const char *def);
bool is(const char *ifname, const char *name, const char *value);
int num(const char *ifname, const char *name, int min, int max, int def);
// Sets the interface's setting only when it is unset.
void seed(const char *ifname, const char *name, const char *value);
// hostapd's logger lines for the interface's "wpa_debug" level.
void logger_lines(std::string &s, const char *ifname);
// An interface with an address of its own: MTU, queue length, address, up.
void own_address(const char *ifname);

} // namespace wlset
