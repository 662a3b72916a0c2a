// The hotspot gateway (chilli, in the generic mode or for the hotspot
// provider) and the two captive portals (wifidog, nodogsplash). The service
// routines are declared in service.h; this header holds the provider's
// fixed data and the text builders (settings in, file text out) that the
// routines write and the tests check.
//
// No value from the settings adds a directive: numbers, ports, addresses
// and interface names go through the typed layer (settings.h), the other
// values through the daemons' own word checks (quote.h); a value that
// cannot stand is left out with one log line naming the setting. The
// user's own texts (chilli_additional, wd_config) are written as they are:
// adding directives is what they are for.
#pragma once
#include <string>

// ---- The hotspot provider ----------------------------------------------------------
// Where routers of the provider mode announce themselves (and send their
// hourly keep-alive).
extern const char HOTSPOT_REGISTER_URL[];

// ---- Hotspot gateway ------------------------------------------------------------------
// Set when the user hook scripts can live on /jffs.
bool hotspot_jffs(void);
// The interface scripts chilli runs with DEV, NET and MASK of its tunnel.
std::string chilli_ipup_text(void);
std::string chilli_ipdown_text(void);
// /tmp/chilli/fonusers.local: "user:password" per usable word of `fon_userlist`.
std::string chilli_fonusers_text(void);
// /tmp/chilli/chilli.conf (generic mode) and /tmp/chilli/hotss.conf
// (provider mode), with the conup/condown hooks when jffs is set.
std::string chilli_conf_text(bool jffs);
std::string chilli_hotss_conf_text(bool jffs);
// The 12 digits that identify the router to the provider, from its MAC text.
std::string hotspot_remote_key(const char *mac);
// The announcement's URL, every value URL-encoded.
std::string hotspot_register_url(void);

// ---- Captive portals ------------------------------------------------------------------
std::string wifidog_conf_text(void);
std::string nodogsplash_conf_text(void);
