// Kernel tuning against the real kernel, inside a network and mount
// namespace of a child process (the host is never touched).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "boot/temp_store.h"
#include "support/private_store.h"

// Applies stored settings to a real kernel and reads the result back from /proc and /sys. Each
// test fills the store first and then passes a body to in_netns, which forks, so the child starts
// with those settings. Google Test failures recorded in the child would be lost with it; the body
// therefore counts failures with CHECK and hands the number back as exit status, which the parent
// expects to be 0.
static TempStore store;

// Trailing newlines and spaces are cut so that a value compares with plain text: "reno\n" becomes
// "reno".
static std::string kernel(const std::string &path)
{
    std::string s;
    read_file(path.c_str(), s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Run body in a child with its own network namespace and a sysfs that shows
// it; the child's exit status is the number of failed checks.
template <class F> static int in_netns(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS))
            _exit(100);
        // Must come before the sysfs mount: with shared propagation that mount would also appear
        // outside this namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(101);
        // A sysfs mount shows the network namespace of the process that mounted it, so the
        // inherited /sys would still list the host's interfaces.
        if (mount("sysfs", "/sys", "sysfs", 0, nullptr))
            _exit(102);
        // _exit skips the exit handlers and static destructors copied by the fork, which belong to
        // the parent. The status holds 8 bits and 100 to 103 mean a failed set-up or an abnormal
        // end, so a body must count fewer than 100 failures.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}

// Needs an int named failures in scope. It carries on after a failure, and the do-while makes it a
// single statement, so it can follow an if without braces.
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                   \
        }                                                                 \
    } while (0)

class Kernel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The skip returns from SetUp and also keeps the test body from running.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces";
        nvram_clear();
    }
};

TEST_F(Kernel, CongestionControlAndConntrack)
{
    nvram_set("tcp_congestion_control", "reno");
    nvram_set("ip_conntrack_tcp_timeouts", "1234");
    nvram_set("ip_conntrack_udp_timeouts", "77");
    EXPECT_EQ(in_netns([] {
                  int failures = 0;
                  tune_network();
                  CHECK(kernel("/proc/sys/net/ipv4/tcp_congestion_control") == "reno");
                  const char *tcp = "/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established";
                  // The conntrack files exist only where the kernel has connection tracking
                  // loaded; elsewhere these two checks are left out.
                  if (f_exists(tcp)) {
                      CHECK(kernel(tcp) == "1234");
                      CHECK(kernel("/proc/sys/net/netfilter/nf_conntrack_udp_timeout") == "77");
                  }
                  return failures;
              }),
              0);
}

TEST_F(Kernel, UserSysctlsAreWrittenAndCleanedUp)
{
    // The key is the sysctl name itself; its dots become slashes below /proc/sys.
    nvram_set("net.ipv4.ip_default_ttl", "77");
    nvram_set("net.ipv4.conf.all.forwarding", "1");
    EXPECT_EQ(in_netns([] {
                  int failures = 0;
                  start_sysctl_config();
                  CHECK(kernel("/proc/sys/net/ipv4/ip_default_ttl") == "77");
                  CHECK(kernel("/proc/sys/net/ipv4/conf/all/forwarding") == "1");
                  CHECK(kernel("/proc/sys/net/ipv4/tcp_syncookies") != ""); // untouched, still readable
                  start_sysctl_cleanup();
                  CHECK(!nvram_exists("net.ipv4.ip_default_ttl"));
                  CHECK(kernel("/proc/sys/net/ipv4/ip_default_ttl") == "77"); // kernel keeps it
                  return failures;
              }),
              0);
}

TEST_F(Kernel, HotplugSteersQueuesAndBridgesStations)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
    nvram_set("wlan0_bridged", "1");
    nvram_set("lan_ifname", "br0");
    nvram_set("lan_ifnames", "wlan0");
    // The checks below find the third field, 33, as the port's priority and the last, 7, as its
    // path cost. The record names wlan0, yet it has to apply to the station interface wlan0.sta1.
    nvram_set("bridgesif", "br0>wlan0>33>1>0>7");
    EXPECT_EQ(in_netns([cpus] {
                  int failures = 0;
                  // Virtual links stand in for the hardware; they need no removal because they
                  // vanish with the namespace.
                  eval_va("ip", "link", "add", "br0", "type", "bridge", nullptr);
                  eval_va("ip", "link", "add", "wlan0.sta1", "type", "veth", "peer", "name", "p1", nullptr);
                  eval_va("ip", "link", "add", "eth7", "type", "veth", "peer", "name", "p2", nullptr);
                  // The hotplug event is passed in the environment, as the kernel does it; later
                  // steps overwrite the same two variables.
                  setenv("ACTION", "add", 1);
                  setenv("INTERFACE", "eth7", 1);
                  start_hotplug_net();
                  std::string rx0 = kernel("/sys/class/net/eth7/queues/rx-0/rps_cpus");
                  if (cpus > 1) {
                      // The mask is hex in comma-separated groups. A digit other than 0 means that
                      // steering is on, and a last digit of 1 means that CPU 0 is in the mask and
                      // CPUs 1 to 3 are not.
                      CHECK(rx0.find_first_not_of("0,") != std::string::npos);
                      CHECK(rx0.back() == '1');
                      CHECK(kernel("/sys/class/net/eth7/queues/rx-0/rps_flow_cnt") == "256");
                      // a global table: only the first namespace shows it
                      if (f_exists("/proc/sys/net/core/rps_sock_flow_entries"))
                          CHECK(kernel("/proc/sys/net/core/rps_sock_flow_entries") == "1024");
                  }
                  CHECK(!f_exists("/sys/class/net/eth7/master")); // not a station: never bridged

                  setenv("INTERFACE", "wlan0.sta1", 1);
                  start_hotplug_net();
                  std::string flags = kernel("/sys/class/net/wlan0.sta1/flags");
                  // The flags are hex text and bit 0 is IFF_UP: 0x1003 & 1 gives 1.
                  CHECK((strtol(flags.c_str(), nullptr, 16) & 1) == 1); // up
                  std::string master;
                  char buf[256] = {0};
                  // master is a symbolic link whose target ends in the bridge's name. readlink
                  // adds no terminator, hence the zeroed buffer and the size less one.
                  ssize_t n = readlink("/sys/class/net/wlan0.sta1/master", buf, sizeof(buf) - 1);
                  if (n > 0)
                      master = buf;
                  CHECK(master.size() >= 3 && master.substr(master.size() - 3) == "br0");
                  CHECK(kernel("/sys/class/net/wlan0.sta1/brport/priority") == "33");
                  CHECK(kernel("/sys/class/net/wlan0.sta1/brport/path_cost") == "7");

                  setenv("ACTION", "remove", 1);
                  // The link itself still exists, so its flags can be read to see that it was
                  // taken down as well as out of the bridge.
                  start_hotplug_net();
                  CHECK(!f_exists("/sys/class/net/wlan0.sta1/master"));
                  flags = kernel("/sys/class/net/wlan0.sta1/flags");
                  CHECK((strtol(flags.c_str(), nullptr, 16) & 1) == 0);

                  setenv("ACTION", "add", 1);
                  setenv("INTERFACE", "../../../../proc/sys/net/ipv4/ip_forward", 1);
                  start_hotplug_net(); // not an interface name: ignored
                  return failures;
              }),
              0);
}
