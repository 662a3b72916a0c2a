// Routines the table lists that have nothing to do on this platform.
#include "service.h"

// Returns 0 and changes nothing, so the dispatcher can call these routines like working ones: a
// non-null pointer in the table makes the command available, and the failed flag stays as it was.
int start_arch_defaults(void) { return 0; }
int start_devinit_arch(void) { return 0; }
int start_drivers(void) { return 0; }
int start_drivers_net(void) { return 0; }
int start_hostapdwan(void) { return 0; }
int start_wifi_drivers(void) { return 0; }
int start_wlconf(void) { return 0; }
// shutdown_all also runs through table entries with such a stop routine, and they pass without
// effect.
int stop_conntrack(void) { return 0; }
int stop_dns_clear_resolv(void) { return 0; }
int stop_drivers(void) { return 0; }
int stop_force_to_dial(void) { return 0; }
int stop_hotplug_net(void) { return 0; }
int stop_modules(void) { return 0; }
int stop_radio_off(void) { return 0; }
int stop_radio_off_0(void) { return 0; }
int stop_radio_off_1(void) { return 0; }
int stop_radio_off_2(void) { return 0; }
int stop_radio_on(void) { return 0; }
int stop_radio_on_0(void) { return 0; }
int stop_radio_on_1(void) { return 0; }
int stop_radio_on_2(void) { return 0; }
int stop_run_rc_shutdown(void) { return 0; }
int stop_run_rc_startup(void) { return 0; }
int stop_run_rc_usb(void) { return 0; }
int stop_wlconf(void) { return 0; }
