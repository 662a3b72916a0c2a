// User script hooks: scripts the administrator keeps in settings or in the
// configuration directories, run after boot, on WAN events, at shutdown and
// on USB events. Scripts always run as files from argument vectors; a
// setting's text is never handed to a shell line.
//
// A hook is the administrator's code running as root in the middle of a
// boot, a WAN completion or a shutdown: each one runs with a time limit
// (`user_script_timeout`, seconds, default 60) and is killed when it runs
// over, so that no hook can hold the caller's sequence.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

const char *const script_dirs[] = {
    "/etc/config",          "/jffs/etc/config",       "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config",        "/opt/etc/init.d",
};

const char log_tag[] = "user_scripts";

// K10name / S10name: the letter, exactly two digits, then something.
int init_style_match(const char *name, char letter)
{
    if (strlen(name) <= 3 || name[0] != letter)
        return 0;
    char set[16] = {letter, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0};
    return strspn(name, set) == 3;
}

int init_style_pattern(const char *pattern) { return !strcmp(pattern, "K**") || !strcmp(pattern, "S**"); }

double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

} // namespace

int user_script_timeout(void) { return setting_int("user_script_timeout", 1, 86400, 60); }

int user_script_argv(const char *path, const char *head, size_t len, int executable,
                     std::vector<std::string> &argv)
{
    std::vector<std::string> out;
    bool shebang = len >= 2 && head[0] == '#' && head[1] == '!';
    bool elf = len >= 4 && !memcmp(head, "\177ELF", 4);
    if (executable && (shebang || elf)) {
        out.push_back(path);
    } else if (shebang) {
        // Without the execute bit the kernel will not read the "#!" line:
        // do what it would, the interpreter and at most one argument.
        std::string line(head + 2, len - 2);
        line = line.substr(0, line.find('\n'));
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos)
            return -1;
        size_t e = line.find_first_of(" \t", b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e != std::string::npos) {
            size_t ab = line.find_first_not_of(" \t", e);
            size_t ae = line.find_last_not_of(" \t\r");
            if (ab != std::string::npos)
                out.push_back(line.substr(ab, ae - ab + 1));
        }
        out.push_back(path);
    } else if (elf) {
        return -1; // a program without the execute bit: nothing can run it
    } else {
        // A script without "#!": the shell runs it, as execvp would.
        out.push_back("/bin/sh");
        out.push_back(path);
    }
    argv = out;
    return 0;
}

int run_user_script(const char *path, const char *const *args)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    char head[256];
    ssize_t len = -1;
    // Opened only when it is a plain file: a FIFO would block the read.
    int fd = S_ISREG(st.st_mode) ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd >= 0) {
        len = read(fd, head, sizeof head);
        close(fd);
    }
    std::vector<std::string> words;
    if (!S_ISREG(st.st_mode) || len < 0 ||
        user_script_argv(path, head, (size_t)len, (st.st_mode & 0111) != 0, words) < 0) {
        yl_loginfo(log_tag, "%s skipped: cannot be run", path);
        return -1;
    }
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    for (const char *const *a = args; a && *a; a++)
        argv.push_back(*a);
    argv.push_back(nullptr);
    int limit = user_script_timeout();
    double start = now_seconds();
    int status = _evalpid(argv.data(), nullptr, limit, nullptr);
    if (status == 128 + SIGKILL && now_seconds() - start >= limit - 0.01)
        yl_loginfo(log_tag, "%s killed after %d s (user_script_timeout)", path, limit);
    else if (status < 0)
        yl_loginfo(log_tag, "%s skipped: cannot be run", path);
    return status;
}

// The /tmp/.rc_* files: /tmp is everyone's, and a file left there by anyone
// but root must not run as root.
int run_rc_file(const char *path, const char *const *args)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        yl_loginfo(log_tag, "%s skipped: not a file of root's that only root may change", path);
        return -1;
    }
    return run_user_script(path, args);
}

int run_setting_script(const char *name, const char *const *args)
{
    write_user_script(name);
    std::string path;
    strcatf(path, "/tmp/.%s", name);
    return run_rc_file(path.c_str(), args);
}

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
        struct stat st;
        // Entries whose name does not match are none of our business; a
        // matching one that cannot run is said so once.
        bool named = init_style_pattern(pattern) ? user_script_matches(name, pattern, 1)
                                                   : user_script_matches(name, pattern, 0);
        if (!named || !strcmp(name, ".") || !strcmp(name, "..")) {
            free(list[i]);
            continue;
        }
        if (path.size() > 127) {
            // A path longer than the 127 characters scripts are allowed
            // would run a different (truncated) file.
            yl_loginfo(log_tag, "%s skipped: path longer than 127 characters", path.c_str());
        } else if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            yl_loginfo(log_tag, "%s skipped: not a file", path.c_str());
        } else if (!user_script_matches(name, pattern, (st.st_mode & S_IXUSR) != 0)) {
            yl_loginfo(log_tag, "%s skipped: not executable", path.c_str());
        } else {
            run_user_script(path.c_str(), nullptr);
        }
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
    // Not run at all rather than run as an earlier text: the old file is
    // gone, and the log says why the script did not run.
    if (write_file(path.c_str(), user_script_text(value), 0700) != 0) {
        yl_loginfo(log_tag, "cannot write %s: %s", path.c_str(), strerror(errno));
        return;
    }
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
    run_setting_script("rc_startup", nullptr);
    run_dir_scripts("/opt/etc/init.d", "S**");
    return 0;
}

int start_run_rc_shutdown(void)
{
    led_control(1, 0);
    run_user_scripts("K**");
    run_setting_script("rc_shutdown", nullptr);
    return 0;
}

int start_run_rc_usb(void)
{
    std::string reason = nvram_safe_get("usb_reason");
    std::string dev = nvram_safe_get("usb_dev");
    const char *args[] = {reason.c_str(), dev.c_str(), nullptr};
    run_setting_script("rc_usb", args);
    nvram_unset("usb_reason");
    nvram_unset("usb_dev");
    return 0;
}

int start_modules_wait(void)
{
    // A missing rcS simply does not run.
    for (const char *rcs : {"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"})
        if (f_exists(rcs))
            run_user_script(rcs, nullptr);
    start_modules();
    if (!nvram_empty("rc_custom")) {
        nvram2file("rc_custom", "/tmp/.rc_custom");
        chmod("/tmp/.rc_custom", 0700);
    }
    start_run_rc_startup();
    return 0;
}
