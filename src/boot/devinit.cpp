// Device initialisation: kernel file systems, the first device nodes, the
// run-time directories, the hotplug handler, the default queueing
// discipline and the crash log.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

// Whether something is mounted on dir already (its device differs from its
// parent's, or it is the root of a mount in /proc/self/mountinfo).
int is_mountpoint(const char *dir)
{
    std::string info;
    if (read_file("/proc/self/mountinfo", info) == 0) {
        std::string needle = std::string(" ") + dir + " ";
        size_t pos = 0;
        while ((pos = info.find(needle, pos)) != std::string::npos) {
            // field 5 of a line is the mount point: "id parent maj:min root mountpoint ..."
            size_t line = info.rfind('\n', pos);
            line = line == std::string::npos ? 0 : line + 1;
            int blanks = 0;
            for (size_t i = line; i < pos; i++)
                blanks += info[i] == ' ';
            if (blanks == 3)
                return 1;
            pos += needle.size();
        }
        return 0;
    }
    struct stat a, b;
    std::string parent = std::string(dir) + "/..";
    return stat(dir, &a) == 0 && stat(parent.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// Mount only where nothing is mounted yet: a second boot (or a root that
// came up with these file systems) must not hide what is there.
void mount_once(const char *source, const char *dir, const char *type, const char *options)
{
    if (is_mountpoint(dir))
        return;
    mount(source, dir, type, 0xc0ed0000, options);
}

void node(const char *path, mode_t mode, int major, int minor)
{
    mknod(path, mode, makedev(major, minor));
}

// Partition number of a named flash partition from /proc/mtd, -1 when absent.
int getMTD(const char *name)
{
    std::string mtd;
    if (read_file("/proc/mtd", mtd))
        return -1;
    std::string quoted = std::string("\"") + name + "\"";
    size_t pos = 0;
    while (pos < mtd.size()) {
        size_t end = mtd.find('\n', pos);
        std::string line = mtd.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        int num;
        if (line.find(quoted) != std::string::npos && sscanf(line.c_str(), "mtd%d:", &num) == 1)
            return num;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return -1;
}

} // namespace

int start_devinit(void)
{
    unlink("/etc/nvram/.lock");
    mount_once("proc", "/proc", "proc", nullptr);
    mount_once("sysfs", "/sys", "sysfs", nullptr);
    mount_once("debugfs", "/sys/kernel/debug", "debugfs", nullptr);
    mount_once("ramfs", "/tmp", "ramfs", nullptr);
    chmod("/tmp", 01777);

    // No kernel hotplug helper: events go to our own handler.
    writeproc("/proc/sys/kernel/hotplug", "\n");
    // A /dev that already holds its nodes (devtmpfs, a container) stays;
    // only a bare one gets the small tmpfs and the nodes below.
    if (!is_mountpoint("/dev")) {
        mount("none", "/dev", "tmpfs", 0xc0ed0000, "size=512K");
        node("/dev/console", S_IFCHR | 0644, 5, 1);
        node("/dev/null", S_IFCHR | 0644, 1, 3);
    }
    mkdir("/dev/pts", 0700);
    node("/dev/nvram", S_IFCHR | 0644, 229, 0);
    node("/dev/watchdog", S_IFCHR | 0644, 10, 130);
    mount_once("devpts", "/dev/pts", "devpts", nullptr);
    mount_once("usbfs", "/proc/bus/usb", "usbfs", nullptr);

    mkdir("/tmp/www", 0700);
    unlink("/tmp/nvram/.lock");
    mkdir("/tmp/nvram", 0700);
    // Open to every user, so sticky: nobody removes or replaces a file of
    // another owner (root's pid files and logs) there.
    for (const char *dir : {"/tmp/var", "/tmp/services", "/tmp/eap_identities", "/var/lock",
                            "/var/lock/subsys", "/var/log", "/var/run", "/var/tmp"}) {
        mkdir(dir, 01777);
        chmod(dir, 01777);
    }

    fprintf(stderr, "starting hotplug\n");
    if (f_exists("/etc/hotplug2.startup"))
        eval_va("/bin/sh", "/etc/hotplug2.startup", nullptr);

    const char *aqd = nvram_safe_get("svqos_aqd");
    const char *qdisc;
    if (!strcmp(aqd, "fq_codel")) {
        insmod("sch_fq_codel");
        qdisc = "fq_codel";
    } else if (!strcmp(aqd, "pie")) {
        insmod("sch_pie");
        qdisc = "pie";
    } else {
        insmod("sch_sfq");
        qdisc = "sfq";
    }
    writeprocsysnet("core/default_qdisc", qdisc);
    if (nvram_match("tcp_congestion_control", "bbr"))
        writeprocsysnet("core/default_qdisc", "fq_codel");

    int oops = getMTD("oops");
    if (oops > 0) {
        std::string arg;
        strcatf(arg, "mtddev=%d", oops);
        eval_va("insmod", "mtdoops", arg.c_str(), nullptr);
    } else if (nvram_match("mtdoops", "1")) {
        // The device setting is handed over as one argument, never as a
        // shell line, and as one word: the module loader splits its
        // arguments at blanks, so a blank would add module parameters.
        std::string arg = std::string("mtddev=") + setting_word("mtdoops_dev", "");
        eval_va("insmod", "mtdoops", arg.c_str(), nullptr);
    }
    fprintf(stderr, "done\n");
    return 0;
}
