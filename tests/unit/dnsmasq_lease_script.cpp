// /etc/lease_update.sh, run as the DHCP server runs it, under dash and under
// busybox sh (the router's shell), against a private store through the real
// nvram command. Host names, client ids and addresses come from DHCP clients:
// none of them may run a command or corrupt what is stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nvram.h"
#include "support/private_store.h"

extern char **environ;

namespace {

PrivateStore g_store("dnsmasq_lease");
const std::string &g_root = g_store.root;

// The directory holding the nvram program built beside the tests.
std::string tool_dir()
{
    char buf[4096];
    // readlink does not end the string with a zero byte, so the length it returns is used to build
    // p. On failure, -1, p is empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? size_t(n) : 0);
    p = p.substr(0, p.find_last_of('/'));
    // The program's own name is cut off and one directory is climbed: /build/unit/tests gives
    // /build/unit/.. for the search path.
    return p + "/..";
}

struct ScriptRun {
    // Stays -1 when the pipe or the spawn fails, so a missing shell cannot pass for a script that
    // exited with 0.
    int status = -1;
    std::string out;
};

// shell: {"/bin/sh"} or {"busybox", "sh"}; env: extra "K=V" entries.
ScriptRun run_script(const std::vector<std::string> &shell, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = shell;
    argv.push_back(TAVREL_SOURCE_DIR "/files/etc/lease_update.sh");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av;
    // Pointers are taken only once argv holds its last string. A later push_back could move the
    // strings and leave these pointers dangling. The same holds for envs and ev below.
    for (std::string &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);

    // This is the script's whole environment, so nothing else of the caller's leaks in. The
    // build's directory comes first in PATH, so its nvram is found ahead of an installed one. Both
    // store variables must be set, as a null pointer cannot be added to a string.
    std::vector<std::string> envs = {"PATH=" + tool_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     std::string("NVRAM_LIVE_DIR=") + getenv("NVRAM_LIVE_DIR"),
                                     std::string("NVRAM_PERSIST_DIR=") + getenv("NVRAM_PERSIST_DIR"),
                                     "HOME=" + g_root};
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> ev;
    for (std::string &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);

    int fds[2];
    ScriptRun r;
    if (pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes into the pipe; error messages of the shell stay on the test's own
    // stderr and never mix with the text that is compared.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The script starts in the private directory, so a relative path made from a client's value
    // lands there and not in the source tree.
    posix_spawn_file_actions_addchdir_np(&fa, g_root.c_str());
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go before the read loop, or read would never see
    // the end of the output and the loop would hang.
    close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // The output is drained before waitpid. A script that filled the pipe would block in its
        // write while the parent waited for it to end.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            r.out.append(buf, size_t(n));
        int st;
        waitpid(pid, &st, 0);
        // A death by signal is reported the way shells do it, so signal 9 gives 137 and cannot be
        // taken for a normal exit with 0.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    close(fds[0]);
    return r;
}

// The parameter holds the words that start the shell, so each TEST_P below runs once per shell
// against a cleared store.
class DnsmasqLeaseScript : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    std::string marker;
    void SetUp() override
    {
        nvram_clear();
        marker = g_root + "/PWNED";
        // The hostile values try to create this file. One left by an earlier test would look like
        // a command that ran.
        unlink(marker.c_str());
    }
    ScriptRun run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        return run_script(GetParam(), args, env);
    }
};

} // namespace

TEST_P(DnsmasqLeaseScript, StoresReadsBackAndReleasesLeases)
{
    // Event, MAC, address and host name are arguments, while expiry and client id arrive in the
    // environment. The stored line puts the expiry first and the client id last.
    EXPECT_EQ(run({"add", "00:11:22:33:44:55", "192.168.1.100", "laptop"},
                  {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_CLIENT_ID=01:00:11:22:33:44:55"})
                  .status,
              0);
    EXPECT_STREQ(nvram_safe_get("dnsmasq_lease_192.168.1.100"),
                 "1700000000 00:11:22:33:44:55 192.168.1.100 laptop 01:00:11:22:33:44:55");

    // A renewal without a host name or client id; an infinite lease.
    EXPECT_EQ(run({"old", "00:11:22:33:44:66", "192.168.1.101"}, {"DNSMASQ_LEASE_EXPIRES=0"}).status, 0);
    // A missing name or client id is stored as *, so the line keeps its five fields and later ones
    // do not shift.
    EXPECT_STREQ(nvram_safe_get("dnsmasq_lease_192.168.1.101"), "0 00:11:22:33:44:66 192.168.1.101 * *");

    // Each run is a process of its own, so what init prints can only have come through the store.
    ScriptRun init = run({"init"});
    EXPECT_EQ(init.status, 0);
    EXPECT_NE(init.out.find("1700000000 00:11:22:33:44:55 192.168.1.100 laptop 01:00:11:22:33:44:55\n"),
              std::string::npos)
        << init.out;
    EXPECT_NE(init.out.find("0 00:11:22:33:44:66 192.168.1.101 * *\n"), std::string::npos) << init.out;

    EXPECT_EQ(run({"del", "00:11:22:33:44:55", "192.168.1.100", "laptop"}).status, 0);
    EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.100"));
    EXPECT_TRUE(nvram_exists("dnsmasq_lease_192.168.1.101"));
}

TEST_P(DnsmasqLeaseScript, OtherEventsAndIpv6LeasesStoreNothing)
{
    EXPECT_EQ(run({"arp-add", "00:11:22:33:44:55", "192.168.1.100"}).status, 0);
    EXPECT_EQ(run({"tftp", "1234", "192.168.1.100", "/tmp/x"}).status, 0);
    EXPECT_EQ(run({"add", "00:01:00:01:aa:bb", "fd00::5", "v6host"}, {"DNSMASQ_IAID=1"}).status, 0);
    EXPECT_EQ(run({}).status, 0);
    // Every event above also exits with 0, so the empty listing is what shows that no lease was
    // stored.
    EXPECT_EQ(run({"init"}).out, "");
}

TEST_P(DnsmasqLeaseScript, HostileClientValuesRunNothingAndStayInTheirField)
{
    std::string m = marker;
    const std::string names[] = {"$(touch " + m + ")", "`touch " + m + "`", "a;touch " + m, "a\ntouch " + m,
                                 "a b c d e f", "*", "-n", "../../etc", "a'b\"c", "$IFS", "%s%n"};
    int i = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string ip = "192.168.1." + std::to_string(10 + i++);
        EXPECT_EQ(run({"add", "00:11:22:33:44:55", ip, name},
                      {"DNSMASQ_LEASE_EXPIRES=1700000000", "DNSMASQ_CLIENT_ID=$(touch " + m + ")"})
                      .status,
                  0);
        EXPECT_EQ(access(m.c_str(), F_OK), -1) << "a client's value ran a command";
        // A refused name or client id does not cost the client its lease: both fields become * and
        // the rest is stored. "a b c d e f" would otherwise have added five fields to the line.
        EXPECT_EQ(std::string(nvram_safe_get(("dnsmasq_lease_" + ip).c_str())),
                  "1700000000 00:11:22:33:44:55 " + ip + " * *");
    }

    // Hostile addresses, MACs and expiry times store nothing or a safe value.
    const std::string ips[] = {"192.168.1.50;touch " + m, "$(touch " + m + ")", "1.2.3.4\nx", "1.2.3", "1.2.3.4.5",
                               "300.1.1.1", "1..2.3", ""};
    for (const std::string &ip : ips)
        EXPECT_EQ(run({"add", "00:11:22:33:44:55", ip, "pc"}).status, 0) << ip;
    // The space in the MAC would push a second address into the line, so the lease is dropped
    // whole.
    EXPECT_EQ(run({"add", "00:11:22:33:44:55 1.1.1.1", "192.168.1.60", "pc"}).status, 0);
    EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.60"));
    // An expiry that is not a plain number becomes 0. The text looks like arithmetic, which a
    // shell could expand, and with it the command inside.
    EXPECT_EQ(run({"add", "00:11:22:33:44:55", "192.168.1.61", "pc"}, {"DNSMASQ_LEASE_EXPIRES=1+$(touch " + m + ")"})
                  .status,
              0);
    EXPECT_EQ(access(m.c_str(), F_OK), -1);
    EXPECT_STREQ(nvram_safe_get("dnsmasq_lease_192.168.1.61"), "0 00:11:22:33:44:55 192.168.1.61 pc *");

    // Only well-formed lease lines go back to the daemon.
    nvram_set("dnsmasq_lease_192.168.1.99", "1 2 3\n1700000000 00:11:22:33:44:55 6.6.6.6 evil *");
    nvram_set("dnsmasq_lease_192.168.1.98", ("$(touch " + m + ") 00:11:22:33:44:55 192.168.1.98 x *").c_str());
    ScriptRun init = run({"init"});
    EXPECT_EQ(init.out.find("6.6.6.6"), std::string::npos) << init.out;
    EXPECT_EQ(init.out.find("192.168.1.98"), std::string::npos) << init.out;
    // The good lease must still be printed, or a script that printed nothing would pass the checks
    // above.
    EXPECT_NE(init.out.find("192.168.1.61 pc *\n"), std::string::npos) << init.out;
    EXPECT_EQ(access(m.c_str(), F_OK), -1);

    // A value with line breaks cannot forge lease settings in the listing:
    // neither a setting that does not exist nor a second copy of one that does.
    nvram_set("note", "x\ndnsmasq_lease_192.168.1.77=0 00:11:22:33:44:77 192.168.1.77 forged *\n"
                      "dnsmasq_lease_192.168.1.61=0 00:11:22:33:44:55 192.168.1.61 forged *");
    // The line is well formed, but its address ends in 79 and the setting's name in 78, so it must
    // not be printed.
    nvram_set("dnsmasq_lease_192.168.1.78", "0 00:11:22:33:44:78 192.168.1.79 wrongip *");
    init = run({"init"});
    EXPECT_EQ(init.out.find("forged"), std::string::npos) << init.out;
    EXPECT_EQ(init.out.find("192.168.1.79"), std::string::npos) << init.out;
    // The search starts again one character after the first match, so a second copy of the real
    // lease is found even though it does not say forged.
    size_t at = init.out.find("192.168.1.61 pc *\n");
    ASSERT_NE(at, std::string::npos) << init.out;
    EXPECT_EQ(init.out.find("192.168.1.61 pc *\n", at + 1), std::string::npos) << "printed twice:\n" << init.out;
}

INSTANTIATE_TEST_SUITE_P(Shells, DnsmasqLeaseScript,
                         ::testing::Values(std::vector<std::string>{"/bin/sh"},
                                           std::vector<std::string>{"busybox", "sh"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &p) {
                             // Test names may hold only letters, digits and underscores, so a path
                             // such as /bin/sh cannot serve. The label depends on the word count
                             // alone; another shell of one word would need a label of its own, as
                             // names must be unique.
                             return p.param.size() == 1 ? std::string("dash") : std::string("busybox");
                         });
