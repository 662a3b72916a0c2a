// Boot-failure counter: a router that keeps dying during start-up returns
// to its factory settings by itself after five attempts.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

void bootfail_reset(void)
{
    yl_loginfo("init", "boot failed %d times, do reset and reboot", 5);
    // The LAN addresses are kept to 30 characters: that is all an address
    // setting can meaningfully hold.
    std::string ip = std::string(nvram_safe_get("lan_ipaddr")).substr(0, 30);
    std::string mask = std::string(nvram_safe_get("lan_netmask")).substr(0, 30);
    std::string gw = std::string(nvram_safe_get("lan_gateway")).substr(0, 30);
    int open = setting_bool("boot_fail_open", 0);
    int keepip = setting_bool("boot_fail_keepip", 0);
    nvram_clear();
    nvram_seti("boot_last_fail", 6);
    nvram_seti("boot_fails", 6);
    if (!open) {
        for (int i = 0; i < 4; i++)
            nvram_nset("disabled", "wlan%d_net_mode", i);
        for (int i = 0; i < 4; i++)
            nvram_nset("disabled", "wl%d_net_mode", i);
    }
    if (keepip) {
        nvram_set("lan_ipaddr", ip.c_str());
        nvram_set("lan_netmask", mask.c_str());
        nvram_set("lan_gateway", gw.c_str());
    }
    // A reset that did not reach the flash (full, worn out, read-only) would
    // come back as the same count after the reboot, and reset and reboot
    // again, for ever: this boot goes on with the factory settings instead.
    if (nvram_commit() != 0) {
        yl_loginfo("init", "the reset cannot be committed: no reboot, this boot goes on with the factory settings");
        return;
    }
    kill(1, SIGTERM);
    sleep(20);
}

} // namespace

// Only this file writes the count (0..6), but a store carried over from
// other firmware or damaged may hold anything: such a value counts as no
// failure so far, and the counter starts again instead of staying stuck.
int boot_fail_count(void) { return setting_int("boot_fails", 0, 6, 0); }

int start_check_bootfails(void)
{
    int fails = boot_fail_count();
    if (nvram_match("no_bootfails", "1"))
        return 0;
    if (fails == 0) {
        yl_loginfo("init", "no previous bootfails detected! (all ok)");
        nvram_seti("boot_fails", 1);
        nvram_async_commit();
        return 0;
    }
    if (fails >= 1 && fails <= 4) {
        yl_loginfo("init", "boot failed %d times, will reset after 5 attempts", fails);
        if (fails + 1 == 5) {
            bootfail_reset();
            return 0;
        }
        nvram_seti("boot_last_fail", fails + 1);
        nvram_seti("boot_fails", fails + 1);
        nvram_async_commit();
        return 0;
    }
    if (fails == 5) {
        bootfail_reset();
        return 0;
    }
    if (fails >= 6)
        yl_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
    return 0;
}

int start_reset_bootfails(void)
{
    if (boot_fail_count() != 0) {
        nvram_seti("boot_fails", 0);
        nvram_async_commit();
    }
    return 0;
}
