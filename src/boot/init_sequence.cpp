// The start, stop and restart sequences the init process runs.
#include <signal.h>

#include <string>

#include "boot.h"
#include "firewall.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wan.h"

// Name the step for the crash report and the system log, then run it.
#define STEP(fn)                             \
    do {                                     \
        airbag_setpostinfo(#fn);             \
        yl_loginfo("init", "step %s", #fn);  \
        fn();                                \
    } while (0)

// Steps without a crash-report name are logged all the same, so that the
// log tells the whole order.
#define LOGSTEP(text) yl_loginfo("init", "step %s", text)

namespace {

void copy_lazy_wds(void)
{
    std::string lazy = nvram_safe_get("wl_lazy_wds");
    nvram_set("wl0_lazy_wds", lazy.c_str());
}

} // namespace

int start_init_start(void)
{
    LOGSTEP("tune_network");
    tune_network();
    // The kernel's empty tables accept everything, and the LAN, the WAN
    // port and the services come up long before the WAN start builds the
    // first rule set.
    firewall_close_unbuilt();
    copy_lazy_wds();
    STEP(start_syslog);
    STEP(start_ipv6);
    STEP(start_resetbutton);
    STEP(start_setup_vlans);
    STEP(start_bridging);
    STEP(start_ubus);
    STEP(start_lan);
    STEP(start_setup_vlans);
    STEP(start_stabridge);
    STEP(start_vlantagging);
    STEP(start_bridgesif);
    STEP(start_usteer);
    LOGSTEP("startservices");
    eval_va("startservices", nullptr);
    nvram_seti("sysup", 1);
    STEP(start_wan_boot);
    STEP(start_ttraff);
    if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
        STEP(start_radio_off);
        led_control(29, 1);
        led_control(30, 1);
        led_control(31, 1);
    } else {
        STEP(start_radio_on);
    }
    STEP(start_radio_timer);
    STEP(start_chilli);
    STEP(start_wifidog);
    STEP(start_httpd);
    led_control(1, 1);
    STEP(stop_resetbutton);
    STEP(start_resetbutton);
    LOGSTEP("start_reset_bootfails");
    start_reset_bootfails();
    LOGSTEP("startservice_f modules_wait");
    eval_va("startservice_f", "modules_wait", nullptr);
    return 0;
}

int start_init_stop(void)
{
    LOGSTEP("killall udhcpc");
    killall("udhcpc", SIGKILL);
    LOGSTEP("stopservices");
    eval_va("stopservices", nullptr);
    STEP(stop_radio_timer);
    STEP(stop_ttraff);
    STEP(stop_wan);
    STEP(stop_stabridge);
    STEP(stop_bridging);
    STEP(stop_bridgesif);
    STEP(stop_vlantagging);
    STEP(stop_usteer);
    STEP(stop_ubus);
    STEP(stop_lan);
    STEP(stop_resetbutton);
    STEP(stop_ipv6);
    STEP(start_run_rc_shutdown);
    return 0;
}

int start_init_restart(void)
{
    start_overclocking();
    copy_lazy_wds();
    return 0;
}

