// One value into a kernel file, and kernel modules. A file the kernel does
// not offer (an option not built in, a key of another namespace) is skipped
// quietly: callers write many optional knobs.
#include "kernel.h"
#include "utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int writestr(const char *path, const char *text) { return kerrno(kfile_write(path, text)); }
int writeproc(const char *path, const char *text) { return writestr(path, text); }
int writeprocsys(const char *path, const char *text) { return kerrno(ksysctl_set(path, text)); }

int writeprocsysnet(const char *path, const char *text)
{
    if (!path)
        return -1;
    return writeprocsys((std::string("net/") + path).c_str(), text);
}

int writeint(const char *path, int value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return writestr(path, buf);
}

int writevaproc(const char *value, const char *pathfmt, ...)
{
    std::string path;
    va_list ap;
    va_start(ap, pathfmt);
    vstrcatf(path, pathfmt, ap);
    va_end(ap);
    return writestr(path.c_str(), value);
}

int f_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

// Whether the kernel has the module loaded: it lists every module under
// /sys/module by its name with "-" spelled "_". A path or file name is
// reduced to the module's name first.
static int module_loaded(const std::string &word)
{
    // Without sysfs nothing is known: every command runs.
    static const int have_sysfs = f_exists("/sys/module");
    if (!have_sysfs)
        return -1;
    std::string name = word.substr(word.rfind('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0)
        name.resize(name.size() - 3);
    if (name.empty() || name == "." || name == "..")
        return -1;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return f_exists(("/sys/module/" + name).c_str());
}

// Loading a module that is loaded or removing one that is not costs a
// process each and changes nothing, and the boot and every firewall start
// name dozens of them: only what would change runs.
static int modules(const char *prog, const char *list)
{
    if (!list)
        return -1;
    int ret = 0;
    int loading = !strcmp(prog, "insmod");
    std::string word;
    foreach(word, list, next) {
        int loaded = module_loaded(word);
        if (loaded == (loading ? 1 : 0))
            continue;
        const char *argv[] = {prog, word.c_str(), nullptr};
        // The module tools print a line for every module that is already
        // loaded or missing; that is the normal case here.
        if (_evalpid(argv, ">/dev/null", 0, nullptr) != 0)
            ret = -1;
    }
    return ret;
}

int insmod(const char *list)
{
    return modules("insmod", list);
}

int rmmod(const char *list)
{
    return modules("rmmod", list);
}

int conntrack_flush(void)
{
    // Reading these files flushes the table on kernels that have them.
    std::string discard;
    int a = read_file("/proc/net/ip_conntrack_flush", discard);
    int b = read_file("/proc/sys/net/netfilter/nf_conntrack_flush", discard);
    if (a >= 0 || b >= 0)
        return 0;
    return kconntrack_flush(AF_UNSPEC) == 0 ? 0 : -1;
}
