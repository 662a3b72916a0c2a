// Whatever runs in the sandbox leaves the host as it was.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

// Checks from the host's side that a sandbox changes nothing outside itself. The tests first
// record host state, or make sure a name is still free, then act through a Sandbox in an inner
// block. The closing brace of that block destroys the sandbox, so the comparisons after it see the
// host once teardown is over. The helpers read the host directly, mainly through /proc, while
// calls on the Sandbox object report the view from inside. The last test forks instead, because it
// needs a sandbox whose destructor does not run.
std::string host_read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    // A file that is missing or unreadable gives an empty string, so a setting this kernel lacks
    // compares equal before and after.
    s << f.rdbuf();
    return s.str();
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::set<std::string> lines_of(const std::string &text)
{
    std::set<std::string> v;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        v.insert(l);
    return v;
}

// Names starting with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty set.
std::set<std::string> dir_entries(const std::string &path)
{
    std::set<std::string> v;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                v.insert(e->d_name);
        closedir(d);
    }
    return v;
}

// Host pids of processes with this command name.
std::set<int> host_pids(const std::string &comm)
{
    std::set<int> v;
    for (auto &e : dir_entries("/proc")) {
        // Only all-digit entries of /proc are processes; this also keeps std::stoi below from
        // throwing on names such as "self".
        if (e.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may exit between the listing and this read; the name is then empty and matches
        // no probe.
        std::string c = host_read("/proc/" + e + "/comm");
        if (!c.empty() && c.back() == '\n')
            c.pop_back();
        if (c == comm)
            v.insert(std::stoi(e));
    }
    return v;
}

// Waits for a process that is already killed to be gone (death is
// asynchronous); not a timing check.
bool gone(const std::string &comm)
{
    // At most 2000 rounds of 5 ms, so about 10 s of sleeping before giving up.
    for (int i = 0; i < 2000; i++) {
        if (host_pids(comm).empty())
            return true;
        usleep(5000);
    }
    return false;
}

// A process with a recognisable name, started inside: a link to sleep.
std::string probe_name(const char *tag)
{
    // The kernel cuts command names to 15 characters. "sbx", a one-letter tag and a pid of up to 7
    // digits make 11, so host_pids can compare the whole name.
    return std::string("sbx") + tag + std::to_string(getpid());
}
// Executing through the link makes the link's name the command name that host_pids finds, and
// "exec" puts sleep in the shell's place. An empty ns starts the probe without naming a network
// namespace.
std::string start_probe(Sandbox &sb, const std::string &name, const std::string &ns = {})
{
    sb.sh("ln -sf /bin/sleep /tmp/" + name);
    std::string line = "exec /tmp/" + name + " 1000";
    return ns.empty() ? sb.spawn(line) : sb.spawn_in(ns, line);
}

} // namespace

TEST(SandboxProtectsHost, ClockConsoleModulesAndReboot)
{
    // Had the date command below worked, the clock would read 2001 and the later time would be
    // smaller than this one.
    time_t before = time(nullptr);
    std::string printk = host_read("/proc/sys/kernel/printk");
    std::string modules = host_read("/proc/modules");
    {
        Sandbox sb;
        auto r = sb.run("date -s '2001-02-03 04:05:06'");
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_TRUE(has(r.err, "not permitted")) << describe(r);

        // Console log level.
        r = sb.run("busybox dmesg -n 1");
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_TRUE(has(r.err, "not permitted")) << describe(r);

        // The real module loader (the insmod on PATH is a shim). This kernel
        // may lack module support altogether: either way it must fail.
        r = sb.run("busybox insmod /etc/hostname");
        EXPECT_NE(r.status, 0) << describe(r);

        // reboot: refused, and the sandbox lives on.
        r = sb.run("busybox reboot -f");
        EXPECT_NE(r.status, 0) << describe(r);
        // The semicolons let echo run whatever halt and poweroff return, so the output shows that
        // the shell outlived both.
        r = sb.run("busybox halt -f; busybox poweroff -f; echo alive");
        EXPECT_EQ(r.out, "alive\n") << describe(r);
    }
    EXPECT_GE(time(nullptr), before);
    EXPECT_EQ(host_read("/proc/sys/kernel/printk"), printk);
    EXPECT_EQ(host_read("/proc/modules"), modules);
}

TEST(SandboxProtectsHost, KernelSettingsArePrivateCopies)
{
    std::string hotplug = host_read("/proc/sys/kernel/hotplug");
    std::string swappiness = host_read("/proc/sys/vm/swappiness");
    std::string filemax = host_read("/proc/sys/fs/file-max");
    char host_name[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
    gethostname(host_name, sizeof host_name - 1);
    {
        Sandbox sb;
        sb.sh("echo /sbin/sandbox-hotplug > /proc/sys/kernel/hotplug");
        EXPECT_EQ(sb.read("/proc/sys/kernel/hotplug"), "/sbin/sandbox-hotplug\n");
        sb.sh("echo 17 > /proc/sys/vm/swappiness; echo 12345 > /proc/sys/fs/file-max");
        EXPECT_EQ(sb.sysctl("vm.swappiness"), "17");
        // Keys of the sandbox's own namespaces stay live.
        sb.sh("hostname router-under-test");
        EXPECT_EQ(sb.read("/proc/sys/kernel/hostname"), "router-under-test\n");
        sb.sh("domainname probe");
        EXPECT_EQ(sb.read("/proc/sys/kernel/domainname"), "probe\n");
        // The kernel makes a new uuid for each read, so two equal values would mean a frozen copy.
        EXPECT_NE(sb.read("/proc/sys/kernel/random/uuid"), sb.read("/proc/sys/kernel/random/uuid"));
        // Knobs without a private copy cannot be written.
        EXPECT_FALSE(sb.run("cat /proc/sys/dev/tty/ldisc_autoload > /proc/sys/dev/tty/ldisc_autoload").ok());
        EXPECT_FALSE(sb.run("echo 0 > /sys/kernel/mm/transparent_hugepage/khugepaged/defrag").ok());
    }
    EXPECT_EQ(host_read("/proc/sys/kernel/hotplug"), hotplug);
    EXPECT_EQ(host_read("/proc/sys/vm/swappiness"), swappiness);
    EXPECT_EQ(host_read("/proc/sys/fs/file-max"), filemax);
    char now[256] = {};
    gethostname(now, sizeof now - 1);
    EXPECT_STREQ(now, host_name);
}

TEST(SandboxProtectsHost, FilesWrittenInsideStayInside)
{
    // These sets hold names only: they reveal added or removed entries, not changed contents.
    std::set<std::string> root = dir_entries("/"), var = dir_entries("/var"),
                          etc = dir_entries("/etc"), sbin = dir_entries("/usr/sbin");
    std::string hostname = host_read("/etc/hostname");
    {
        Sandbox sb;
        sb.sh("for d in / /var /etc /usr/sbin /var/lib/misc /var/tmp /tmp /run; do "
              "echo x > $d/sandbox-probe; done; mkdir -p /jffs /opt/x /www; "
              "rm -f /etc/hostname");
        for (auto d : {"/", "/var/", "/etc/", "/usr/sbin/", "/tmp/"})
            EXPECT_EQ(sb.read(std::string(d) + "sandbox-probe"), "x\n") << d;
        EXPECT_TRUE(sb.exists("/jffs"));
        EXPECT_FALSE(sb.exists("/etc/hostname"));
    }
    EXPECT_EQ(dir_entries("/"), root);
    EXPECT_EQ(dir_entries("/var"), var);
    EXPECT_EQ(dir_entries("/etc"), etc);
    EXPECT_EQ(dir_entries("/usr/sbin"), sbin);
    EXPECT_EQ(host_read("/etc/hostname"), hostname);
}

TEST(SandboxProtectsHost, HostFilesChangedInsideStayUnchanged)
{
    SANDBOX_NEEDS_HOST_ROOT("root's host files cannot be copied up into the overlay without the host's ids");
    struct stat env_before = {}, passwd_before = {}, env_after = {}, passwd_after = {};
    ASSERT_EQ(stat("/usr/bin/env", &env_before), 0);
    ASSERT_EQ(stat("/etc/passwd", &passwd_before), 0);
    std::string hostname = host_read("/etc/hostname"), hosts = host_read("/etc/hosts");
    {
        Sandbox sb;
        sb.sh("echo changed >> /etc/hostname; rm /etc/hosts; chmod 600 /etc/passwd; "
              "touch -d 2000-01-01 /usr/bin/env; echo x > /usr/bin/sandbox-probe");
        // The old text must still precede the new line: appending has to start from the host's
        // content, not from an empty file.
        EXPECT_EQ(sb.read("/etc/hostname"), hostname + "changed\n");
        EXPECT_FALSE(sb.exists("/etc/hosts"));
        EXPECT_EQ(sb.sh("stat -c %a /etc/passwd; date -r /usr/bin/env +%Y"), "600\n2000\n");
    }
    EXPECT_EQ(host_read("/etc/hostname"), hostname);
    EXPECT_EQ(host_read("/etc/hosts"), hosts);
    ASSERT_EQ(stat("/usr/bin/env", &env_after), 0);
    ASSERT_EQ(stat("/etc/passwd", &passwd_after), 0);
    // The modification time would reveal the touch, and the mode below would reveal the chmod.
    EXPECT_EQ(env_after.st_mtime, env_before.st_mtime);
    EXPECT_EQ(passwd_after.st_mode, passwd_before.st_mode);
    EXPECT_FALSE(std::filesystem::exists("/usr/bin/sandbox-probe"));
}

// Other programs on the host may change its interfaces, namespaces and mounts
// meanwhile: look for what the sandbox made, by name.
TEST(SandboxProtectsHost, NetworkChangesStayInside)
{
    const std::string names[] = {"br9", "vlan2", "eth9"};
    for (auto &n : names)
        ASSERT_FALSE(std::filesystem::exists("/sys/class/net/" + n)) << n << " exists on the host";
    {
        Sandbox sb;
        sb.sh("ip link add br9 type bridge && ip link set br9 up && "
              "ip addr add 10.99.0.1/24 dev br9 && ip route add 10.98.0.0/16 dev br9");
        sb.add_netns("isp");
        sb.veth("vlan2", "isp", "eth9");
        // Without these two checks, the absence on the host would also hold if the links had never
        // been made.
        EXPECT_TRUE(sb.exists("/sys/class/net/br9"));
        EXPECT_TRUE(sb.exists("/sys/class/net/vlan2"));
        for (auto &n : names)
            EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + n)) << n;
    }
    for (auto &n : names)
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + n)) << n;
}

TEST(SandboxProtectsHost, NothingIsLeftAfterwards)
{
    std::string isp = "sbxisp" + std::to_string(getpid());
    ASSERT_FALSE(std::filesystem::exists("/run/netns/" + isp));
    std::string name = probe_name("z"), isp_name = probe_name("y");
    // Declared outside the block because the checks after it need the directory and the pid once
    // the sandbox is gone.
    std::string dir;
    pid_t init = -1;
    {
        Sandbox sb;
        dir = sb.dir();
        init = sb.pid();
        sb.add_netns(isp);
        sb.add_netns("lan1");
        sb.sh("mkdir -p /mnt/x && mount -t tmpfs t /mnt/x");
        start_probe(sb, name);
        start_probe(sb, isp_name, isp);
        // -k keeps dnsmasq in the foreground, and port 0 turns its DNS service off.
        sb.spawn("exec dnsmasq -k -C /dev/null -u root -p 0");
        EXPECT_TRUE(sb.exists("/run/netns/" + isp));
        // The probes run, and are visible from the host.
        for (int i = 0; i < 2000 && (host_pids(name).empty() || host_pids(isp_name).empty()); i++)
            usleep(5000);
        // Probes that never started would make the emptiness checks after the block pass for
        // nothing.
        ASSERT_FALSE(host_pids(name).empty());
        ASSERT_FALSE(host_pids(isp_name).empty());
        // None of the sandbox's mounts is the host's.
        for (auto &l : lines_of(host_read("/proc/self/mountinfo")))
            EXPECT_FALSE(has(l, dir) || has(l, " sandbox ")) << l;
    }
    // No waiting here, unlike gone(): the processes must have ended by the time the destructor
    // returns.
    EXPECT_TRUE(host_pids(name).empty());
    EXPECT_TRUE(host_pids(isp_name).empty());
    // Signal 0 only tests for existence. A zombie still counts as existing, so init must have been
    // reaped too.
    EXPECT_EQ(kill(init, 0), -1);
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + isp));
    for (auto &l : lines_of(host_read("/proc/self/mountinfo")))
        EXPECT_FALSE(has(l, dir) || has(l, " sandbox ")) << l;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SandboxProtectsHost, SandboxEndsWithAKilledTest)
{
    std::string name = probe_name("k");
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test that dies without running any destructor.
        close(pfd[0]);
        // An exception must not unwind into the test runner's copy in the child; _exit also skips
        // the exit handlers inherited from the parent.
        try {
            Sandbox sb;
            start_probe(sb, name);
            // Sent after start_probe has returned; the newline tells the parent that the path is
            // complete.
            std::string msg = sb.dir() + "\n";
            if (write(pfd[1], msg.data(), msg.size()) < 0)
                _exit(2);
            for (;;)
                pause(); // killed here, with the sandbox still in scope
        } catch (...) {
            _exit(1);
        }
    }
    // While the parent held this write end open, the read loop would never see end of file if the
    // child died early.
    close(pfd[1]);
    std::string dir;
    char c;
    while (read(pfd[0], &c, 1) == 1 && c != '\n')
        dir += c;
    close(pfd[0]);
    // Empty means the child ended before reporting, for example through the catch above.
    ASSERT_FALSE(dir.empty());
    // SIGKILL cannot be caught, so the child's destructors do not run.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(gone(name));
    std::error_code ec;
    // With no destructor run, the directory may remain. The error_code form keeps a failed removal
    // from throwing.
    std::filesystem::remove_all(dir, ec);
}
