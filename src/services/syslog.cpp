// The system log: syslogd (optionally on flash, optionally remote) and klogd.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

static bool prepare_flash_log(void)
{
    if (!nvram_matchi("syslogd_jffs2", 1) || nvram_matchi("flash_active", 1))
        return false;
    mkdir("/jffs/log", 0700);
    eval_va("cp", "-f", "/jffs/log/messages.old", "/jffs/log/messages.old.old", nullptr);
    eval_va("cp", "-f", "/jffs/log/messages", "/jffs/log/messages.old", nullptr);
    FILE *f = fopen("/jffs/log/messages", "w");
    if (!f)
        return false;
    fclose(f);
    return true;
}

int start_syslog(void)
{
    stop_syslog();
    if (nvram_matchi("syslogd_enable", 0))
        return 0;
    update_timezone();
    bool flash = prepare_flash_log();

    std::vector<const char *> argv = {"syslogd", "-t", "-Z"};
    if (flash) {
        argv.push_back("-b");
        argv.push_back("5");
    }
    argv.push_back("-L");
    const char *remote = nvram_safe_get("syslogd_rem_ip");
    // The remote log host: an IPv4 address or a name, with its port or not;
    // anything else would reach syslogd as an option or a garbled target.
    if (*remote && parse_host_port(remote) != 0) {
        setting_log_bad("syslogd_rem_ip", nullptr);
        remote = "";
    }
    if (*remote) {
        argv.push_back("-R");
        argv.push_back(remote);
    }
    if (flash) {
        argv.push_back("-O");
        argv.push_back("/jffs/log/messages");
    }
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), nullptr, 0, nullptr);
    if (nvram_invmatchi("klogd_enable", 0))
        log_eval_va("klogd", nullptr);
    return 0;
}
