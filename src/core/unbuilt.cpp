// Routines whose subsystems are not built yet. Each logs that it is not built and returns.
// Building a routine means deleting its line here.
#include "service.h"
#include "boot.h"
#include "firewall.h"
#include "utils.h"
#include "boot.h"
#include "lan.h"
#include "services.h"
#include "wan.h"
#include "wireless.h"

#define UNBUILT_VOID(fn) int fn(void) { yl_loginfo("service", #fn ": not built"); return 0; }
#define UNBUILT_MAIN(fn) int fn(int, char **) { yl_loginfo("service", #fn ": not built"); return 0; }
#define UNBUILT_FN(decl, ret) decl { yl_loginfo("service", "%s: not built", __func__); return ret; }

// Firewall and traffic control

// Wireless
UNBUILT_MAIN(mesh_params_main)
UNBUILT_VOID(start_radio_off)
UNBUILT_VOID(start_radio_off_0)
UNBUILT_VOID(start_radio_off_1)
UNBUILT_VOID(start_radio_off_2)
UNBUILT_VOID(start_radio_on)
UNBUILT_VOID(start_radio_on_0)
UNBUILT_VOID(start_radio_on_1)
UNBUILT_VOID(start_radio_on_2)
UNBUILT_VOID(start_radio_timer)
UNBUILT_VOID(start_ses_led_control)
UNBUILT_MAIN(site_survey_main)
UNBUILT_VOID(start_ubus)
UNBUILT_VOID(start_usteer)
UNBUILT_MAIN(vhtcaps_main)
UNBUILT_VOID(start_vifs)
UNBUILT_VOID(stop_vifs)
UNBUILT_VOID(start_wland)

// Network services

// Pending: wireless (radios on the older driver interface)
UNBUILT_FN(void configure_single_legacy(int), )
UNBUILT_FN(void deconfigure_single_legacy(int), )

