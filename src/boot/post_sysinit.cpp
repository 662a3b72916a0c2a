// Post-init: settings into shape, kernel switches, and the run-time files
// other programs read (user database, host name, login banner).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "tavrel_build.h"
#include "utils.h"

namespace {

// /var/log is open to every user: never through a link planted there.
void touch(const char *path)
{
    int fd = open_own_file(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
}

int set_ip_forward(char c)
{
    const char text[2] = {c, 0};
    return writeprocsysnet("ipv4/ip_forward", text);
}

} // namespace

std::string passwd_text(const char *passwd_hash)
{
    // Anything but a crypt hash (an empty value, a plain text, a text that
    // would break out of its field) locks the account.
    const char *hash = is_crypt_hash(passwd_hash) ? passwd_hash : "!";
    std::string text;
    strcatf(text, "root:%s:0:0:Root User,,,:/tmp/root:/bin/sh\n", hash);
    strcatf(text, "reboot:%s:0:0:Root User,,,:/tmp/root:/sbin/reboot\n", hash);
    text += "nobody:x:99:99:Nobody:/:/bin/false\n";
    return text;
}

std::string group_text(void) { return "root:x:0:\nnobody:x:99:\n"; }

std::string loginprompt_text(const char *board)
{
    std::string text;
    strcatf(text, "TAVREL %s-r%s %s %s\n", TAVREL_VERSION, TAVREL_REVISION, TAVREL_VARIANT,
            TAVREL_MAKER);
    strcatf(text, "Release: %s\n", TAVREL_BUILD_DATE);
    strcatf(text, "Board: %s\n", board);
    return text;
}

int start_mkfiles(void)
{
    // /tmp is open to every user: these must be root's own directories,
    // not something planted in their place.
    for (const char *dir : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"})
        if (make_own_dir(dir, 0700) != 0) {
            perror(dir);
            return 0;
        }
    // The file carries the administrator's password hash: root only.
    // The database of before stays in place, with the password of before.
    if (write_file("/tmp/etc/passwd", passwd_text(nvram_safe_get("http_passwd")), 0600)) {
        perror("/tmp/etc/passwd");
        service_failed();
        return 0;
    }
    if (write_file("/tmp/etc/group", group_text(), 0644)) {
        perror("/tmp/etc/group");
        service_failed();
        return 0;
    }
    for (const char *dir : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
                            "/var/spool/cron/crontabs"})
        mkdir(dir, 0700);
    touch("/var/spool/cron/crontabs/root");
    for (const char *dir : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
        mkdir(dir, 0700);
    touch("/var/log/messages");
    chmod("/tmp", 01777);
    dns_to_resolv();
    if (nvram_matchi("unblock", 1)) {
        nvram_unset("unblock");
        start_telnetd();
        start_sshd();
    }
    return 0;
}

int start_hostname(void)
{
    const char *name = nvram_safe_get("router_name");
    if (!*name)
        name = "tavrel";
    if (sethostname(name, strlen(name)))
        perror("sethostname");
    const char *domain = nvram_safe_get("wan_domain");
    if (*domain && setdomainname(domain, strlen(domain)))
        perror("setdomainname");
    return 0;
}

int start_post_sysinit(void)
{
    nvram_set("ntp_done", "0");
    led_control(0, 0);
    for (int lamp : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 29, 30, 31})
        led_control(lamp, 1);
    start_nvram();
    int brand = getRouterBrand();
    if (brand == 18199 || brand == 23318)
        nvram_set("vlan2hwname", "et0");
    start_restore_defaults();
    set_ip_forward('1');
    tune_network();
    const char *dirty = nvram_get("vm.dirty_writeback_centisecs");
    writeprocsys("vm/dirty_writeback_centisecs", dirty && *dirty ? dirty : "1500");
    start_mkfiles();
    start_hostname();
    stop_httpd();
    write_file("/tmp/loginprompt", loginprompt_text(getRouter()), 0644);
    return 0;
}
