// The static host table: entries added once, qualified with the LAN domain,
// and names or addresses that would break the file refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvram.h"
#include "services.h"
#include "support/private_store.h"

namespace {

// Built before main runs, so the root directory is known by the time a fixture uses it. g_root
// refers into this object instead of copying from it, which is why it is defined second.
PrivateStore g_store("dnsmasq_hosts");
const std::string &g_root = g_store.root;

class DnsmasqHostTable : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override
    {
        nvram_clear();
        path = g_root + "/hosts";
        // Entries are added only once, so a table left by the previous test would make names count
        // as present and change the result.
        unlink(path.c_str());
    }
    std::string text()
    {
        // A file that cannot be opened reads as an empty string, so a comparison with "" holds
        // both for a missing file and for an empty one.
        std::string s;
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
    int add(const char *name, const char *addr, int qualify)
    {
        // The result is 0 even when the name was already there and nothing was added, so the tests
        // compare text() as well.
        return hosts_file_append(path.c_str(), name, addr, qualify);
    }
};

} // namespace

TEST_F(DnsmasqHostTable, AddsOnceAndQualifiesWithTheLanDomain)
{
    nvram_set("lan_domain", "home.example");
    EXPECT_EQ(add("localhost", "127.0.0.1", 1), 0); // never qualified
    EXPECT_EQ(add("router", "192.168.1.1", 0), 0);
    // The name looked for is router.home.example, which the bare router of the line before does
    // not match, so the same address gets a second line.
    EXPECT_EQ(add("router", "192.168.1.1", 1), 0);
    EXPECT_EQ(add("router", "192.168.1.2", 1), 0); // name present: nothing added
    EXPECT_EQ(add("pc", "192.168.1.20", 1), 0);
    EXPECT_EQ(add("pc", "192.168.1.21", 1), 0);
    EXPECT_EQ(text(), "127.0.0.1\tlocalhost\n192.168.1.1\trouter\n192.168.1.1\trouter.home.example\n"
                      "192.168.1.20\tpc.home.example\n");
}

TEST_F(DnsmasqHostTable, NameFoundAnywhereInTheFileCountsAsPresent)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("10.0.0.1 gateway  nas   printer\n", f);
    fclose(f);
    // nas is the third word of its line, behind a run of spaces. The shorter word nas must not
    // hide nas2, which is added below.
    EXPECT_EQ(add("nas", "192.168.1.30", 0), 0);
    EXPECT_EQ(add("nas2", "192.168.1.31", 0), 0);
    EXPECT_EQ(text(), "10.0.0.1 gateway  nas   printer\n192.168.1.31\tnas2\n");
}

TEST_F(DnsmasqHostTable, EmptyLanDomainLeavesTheNameAlone)
{
    EXPECT_EQ(add("pc", "192.168.1.20", 1), 0);
    EXPECT_EQ(text(), "192.168.1.20\tpc\n");
}

TEST_F(DnsmasqHostTable, MissingOrHostileInputWritesNothing)
{
    EXPECT_EQ(add(nullptr, "192.168.1.1", 0), -1);
    EXPECT_EQ(add("pc", "", 0), -1);
    // One label of 100 letters, where DNS allows at most 63.
    const std::string too_long(100, 'a');
    const char *names[] = {"pc\n6.6.6.6 evil", "pc evil", "pc\tevil", "-pc", "p/c", "pc;reboot", "$(reboot)",
                           "a..b", too_long.c_str()};
    for (const char *n : names)
        EXPECT_EQ(add(n, "192.168.1.20", 0), -1) << n;
    EXPECT_EQ(add("pc", "192.168.1.20\n6.6.6.6", 0), -1);
    EXPECT_EQ(add("pc", "192.168.1.20 evil", 0), -1);
    // Name and address are both good here. The line break comes in through the domain that
    // qualify=1 appends, so the joined name has to be checked too.
    nvram_set("lan_domain", "home\nevil");
    EXPECT_EQ(add("pc", "192.168.1.20", 1), -1);
    // Nothing removes the file between the calls, so this one look covers each refusal above.
    EXPECT_EQ(text(), "");
}

TEST_F(DnsmasqHostTable, AcceptsUsualNames)
{
    EXPECT_EQ(add("my-pc_2", "192.168.1.20", 0), 0);
    EXPECT_EQ(add("nas.lan", "192.168.1.21", 0), 0);
    EXPECT_EQ(add("v6host", "fd00::5", 0), 0);
    EXPECT_EQ(text(), "192.168.1.20\tmy-pc_2\n192.168.1.21\tnas.lan\nfd00::5\tv6host\n");
}

// A disk that fills during the write: the line cut short is taken back, so
// no name cut short answers for the address, and the failure is reported.
TEST_F(DnsmasqHostTable, ALineCutByAFullDiskIsTakenBack)
{
    ASSERT_EQ(add("localhost", "127.0.0.1", 0), 0);
    const std::string before = text();
    // The size limit is lowered in a child, because it would otherwise stay in force for the tests
    // that follow. With SIGXFSZ ignored, a write past the limit returns an error instead of
    // killing the process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // the file may grow 5 bytes more: the write of the next line stops there
        signal(SIGXFSZ, SIG_IGN);
        // The first line is 20 bytes long, so the limit is 25. The next line needs 21 bytes, and
        // only its first five, "192.1", would fit.
        struct rlimit rl = {before.size() + 5, before.size() + 5};
        setrlimit(RLIMIT_FSIZE, &rl);
        // The exit status carries the verdict: 0 when the append reported failure. _exit skips the
        // exit handlers and static destructors, which are the parent's to run.
        _exit(add("printer", "192.168.1.40", 0) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text(), before);
}
