// User script hooks: scripts the administrator keeps in settings or in the
// configuration directories, run after boot, on WAN events, at shutdown and
// on USB events. Scripts always run as files from argument vectors; a
// setting's text is never handed to a shell line.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

namespace {

const char *const script_dirs[] = {
    "/etc/config",          "/jffs/etc/config",       "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config",        "/opt/etc/init.d",
};

// K10name / S10name: the letter, exactly two digits, then something.
int init_style_match(const char *name, char letter)
{
    if (strlen(name) <= 3 || name[0] != letter)
        return 0;
    char set[16] = {letter, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0};
    return strspn(name, set) == 3;
}

void run_file(const char *path) { eval_va(path, nullptr); }

} // namespace

int user_script_matches(const char *name, const char *pattern, int executable)
{
    if (!strcmp(pattern, "K**"))
        return init_style_match(name, 'K') && executable;
    if (!strcmp(pattern, "S**"))
        return init_style_match(name, 'S') && executable;
    size_t n = strlen(name), p = strlen(pattern);
    return n >= p && !strcmp(name + n - p, pattern);
}

void run_dir_scripts(const char *directory, const char *pattern)
{
    struct dirent **list = nullptr;
    int count = scandir(directory, &list, nullptr, alphasort);
    if (count < 0)
        return;
    for (int i = 0; i < count; i++) {
        const char *name = list[i]->d_name;
        std::string path;
        strcatf(path, "%s/%s", directory, name);
        // A path that does not fit the 127 characters scripts are allowed
        // would run a different (truncated) file: skip it instead.
        struct stat st;
        if (path.size() <= 127 && strcmp(name, ".") && strcmp(name, "..") &&
            stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            user_script_matches(name, pattern, (st.st_mode & S_IXUSR) != 0))
            run_file(path.c_str());
        free(list[i]);
    }
    free(list);
}

void run_user_scripts(const char *pattern)
{
    for (const char *dir : script_dirs)
        run_dir_scripts(dir, pattern);
}

std::string user_script_text(const char *value)
{
    std::string text;
    if (strlen(value) < 3 || strncmp(value, "#!", 2))
        text = "#!/bin/sh\n";
    for (const char *c = value; *c; c++)
        if (*c != '\r')
            text += *c;
    return text;
}

void write_user_script(const char *name)
{
    const char *value = nvram_safe_get(name);
    if (!*value)
        return;
    std::string path;
    strcatf(path, "/tmp/.%s", name);
    unlink(path.c_str());
    write_file(path.c_str(), user_script_text(value), 0700);
    chmod(path.c_str(), 0700);
}

int start_modules(void)
{
    run_user_scripts(".startup");
    return 0;
}

int start_wanup(void)
{
    run_user_scripts(".wanup");
    return 0;
}

int start_run_rc_startup(void)
{
    write_user_script("rc_startup");
    if (f_exists("/tmp/.rc_startup"))
        run_file("/tmp/.rc_startup");
    run_dir_scripts("/opt/etc/init.d", "S**");
    return 0;
}

int start_run_rc_shutdown(void)
{
    led_control(1, 0);
    run_user_scripts("K**");
    write_user_script("rc_shutdown");
    if (f_exists("/tmp/.rc_shutdown"))
        run_file("/tmp/.rc_shutdown");
    return 0;
}

int start_run_rc_usb(void)
{
    write_user_script("rc_usb");
    if (f_exists("/tmp/.rc_usb")) {
        std::string reason = nvram_safe_get("usb_reason");
        std::string dev = nvram_safe_get("usb_dev");
        eval_va("/tmp/.rc_usb", reason.c_str(), dev.c_str(), nullptr);
    }
    nvram_unset("usb_reason");
    nvram_unset("usb_dev");
    return 0;
}

int start_modules_wait(void)
{
    run_file("/etc/init.d/rcS");
    run_file("/opt/etc/init.d/rcS");
    run_file("/jffs/etc/init.d/rcS");
    run_file("/mmc/etc/init.d/rcS");
    start_modules();
    if (!nvram_empty("rc_custom")) {
        nvram2file("rc_custom", "/tmp/.rc_custom");
        chmod("/tmp/.rc_custom", 0700);
    }
    start_run_rc_startup();
    return 0;
}
