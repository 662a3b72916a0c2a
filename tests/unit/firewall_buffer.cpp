// The rule buffer's emitters, the deferred filter rules, address ranges as
// CIDR blocks, the extension filter, the settings checks, and the two files
// under /tmp (lock and schedule state), the latter in a child with a private
// /tmp so the host's is never touched.
#include "firewall.h"
#include "nvram.h"
#include "utils.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises the firewall code directly, without loading any rule into the kernel. The emitter
// tests share the global fwbuf, so each of them resets it before comparing its whole text, and the
// target strings such as log_drop are globals that fw_set_targets rewrites on each call. The lock
// and schedule tests run their bodies in with_private_tmp, because the code under test uses fixed
// paths under /tmp.
PrivateStore store_dirs("firewall_buffer", "/var/tmp");

// The status of read_file is dropped here, so tests that care whether the file exists ask f_exists
// instead.
std::string file(const char *path)
{
    std::string s;
    read_file(path, s);
    return s;
}

TEST(RuleBuffer, EmittersWriteOneLineWithTheirPrefix)
{
    fw_buffer_reset();
    // The header spans several lines and still goes in whole: ipt_line accepts inner line breaks
    // that ipt_input and ipt_forward refuse in the next test.
    ipt_line("%s", ipt_nat_header);
    ipt_append("portscan -j %s", "DROP");
    ipt_prerouting("-d %s -j DNAT --to-destination %s", "10.0.0.2", "192.168.1.5");
    ipt_postrouting("-o %s -j MASQUERADE", "vlan2");
    ipt_forward("-j upnp");
    ipt_input("-j SECURITY");
    ipt_security("-i %s -p udp -j DROP", "vlan2");
    ipt_upnp("-i %s -j DNAT", "vlan2");
    // Takes just the interface and is the one emitter here that inserts with -I instead of
    // appending, so its rule lands ahead of those already in POSTROUTING.
    ipt_ttl_postrouting("usb0");
    ipt_line("COMMIT");
    EXPECT_EQ(fwbuf.text, "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n"
                          ":upnp - [0:0]\n"
                          "-A portscan -j DROP\n"
                          "-A PREROUTING -d 10.0.0.2 -j DNAT --to-destination 192.168.1.5\n"
                          "-A POSTROUTING -o vlan2 -j MASQUERADE\n"
                          "-A FORWARD -j upnp\n"
                          "-A INPUT -j SECURITY\n"
                          "-A SECURITY -i vlan2 -p udp -j DROP\n"
                          "-A upnp -i vlan2 -j DNAT\n"
                          "-I POSTROUTING -o usb0 -j TTL --ttl-set 65\n"
                          "COMMIT\n");
}

TEST(RuleBuffer, ValueWithALineBreakNeverAddsAStatement)
{
    // A rule whose value holds a line feed or a carriage return is dropped whole. Cutting it at
    // the break would leave a shorter rule, such as an accept without its remaining matches, so
    // the buffer must stay empty.
    fw_buffer_reset();
    ipt_input("-p tcp --dport %s -j ACCEPT", "80\n-A INPUT -j ACCEPT");
    ipt_forward("-i %s -j ACCEPT", "br0\r");
    EXPECT_EQ(fwbuf.text, "");

    // deferred lines: only while the nat pass has them open, one line each
    deferred_filter_add("-A FORWARD -j ACCEPT\n");
    EXPECT_EQ(fwbuf.deferred, "");
    // With the flag set, a line is stored only if it is complete: exactly one line break, at its
    // end. The two-statement text and the one without a final break both vanish, and so does the
    // one with a 300-character value, which is left out rather than truncated.
    fwbuf.deferred_open = true;
    deferred_filter_add("-A FORWARD -d 1.2.3.4 -j ACCEPT\n");
    deferred_filter_add("-A FORWARD -j ACCEPT\n-A INPUT -j ACCEPT\n");
    deferred_filter_add("-A FORWARD -j DROP");
    deferred_filter_addf("-A upnp -d %s -j %s\n", "192.168.1.7", "DROP");
    deferred_filter_addf("-A upnp -d %s -j DROP\n", std::string(300, 'x').c_str());
    EXPECT_EQ(fwbuf.deferred, "-A FORWARD -d 1.2.3.4 -j ACCEPT\n-A upnp -d 192.168.1.7 -j DROP\n");
}

// The range is covered from its low end by the largest block that is aligned at the current
// address and does not pass the last one. For .10 to .20: .10 allows a /31, .12 a /30, .16 only a
// /30 because a /29 would reach .23, and .20 is left as a /32. Neighbours such as .7 and .8 share
// no aligned pair and give two /32 blocks. Every block is followed by a space.
TEST(RuleBuffer, RangeToCidr)
{
    struct {
        const char *first, *last, *blocks;
    } cases[] = {
        {"192.168.5.10", "192.168.5.20", "192.168.5.10/31 192.168.5.12/30 192.168.5.16/30 192.168.5.20/32 "},
        {"10.0.0.7", "10.0.0.7", "10.0.0.7/32 "},
        {"10.0.0.6", "10.0.0.7", "10.0.0.6/31 "},
        {"10.0.0.7", "10.0.0.8", "10.0.0.7/32 10.0.0.8/32 "},
        {"192.168.1.0", "192.168.1.255", "192.168.1.0/24 "},
        {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
        {"10.0.0.1", "10.0.1.0", "10.0.0.1/32 10.0.0.2/31 10.0.0.4/30 10.0.0.8/29 10.0.0.16/28 10.0.0.32/27 "
                                 "10.0.0.64/26 10.0.0.128/25 10.0.1.0/32 "},
        {"10.0.0.9", "10.0.0.8", ""},  // reversed
        {"10.0.0.300", "10.0.1.0", ""}, // not an address
        {"10.0.0.1 ", "10.0.0.2", ""},
    };
    for (auto &c : cases) {
        // Starting from junk shows that the output is replaced, and that a reversed or malformed
        // range leaves it empty rather than untouched.
        std::string out = "junk";
        range_to_cidr(c.first, c.last, out);
        EXPECT_EQ(out, c.blocks) << c.first << " - " << c.last;
    }
}

TEST(RuleBuffer, RulesNeedingAMissingExtensionAreLeftOut)
{
    fw_extensions ext;
    // Names are separated by spaces, with one at each end. DROP and ACCEPT are not listed, yet
    // rules using them stay, as they are built-in verdicts.
    ext.kernel = " DNAT LOG recent state tcp udp ";
    ext.xtdir.clear(); // extensions built into iptables
    std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:tarpit - [0:0]\n"
                       "-A INPUT -j tarpit\n"
                       "-A tarpit -p tcp -j TARPIT\n"
                       "-A INPUT -m psd --psd-weight-threshold 15 -j DROP\n"
                       "-A INPUT -p tcp -m tcp --syn -m recent --set -mrecent --rcheck -j DROP\n"
                       "-A INPUT -m webstr --content 1 -j REJECT --reject-with tcp-reset\n"
                       "-A INPUT -m state --state NEW -j LOG --log-prefix \"-j TARPIT \"\n"
                       "-A INPUT -i vlan2 -mpsd -j DROP\n"
                       "COMMIT\n";
    // Matching is by exact name and case: the jump to the declared chain tarpit stays while the
    // rule with the target TARPIT goes, leaving that chain empty. Both "-m psd" and "-mpsd" are
    // recognised, and "-j TARPIT" inside the quoted log prefix is not taken for a target.
    EXPECT_EQ(fw_filter_unsupported(text, ext), "*filter\n:INPUT ACCEPT [0:0]\n:tarpit - [0:0]\n"
                                                "-A INPUT -j tarpit\n"
                                                "-A INPUT -p tcp -m tcp --syn -m recent --set -mrecent --rcheck -j DROP\n"
                                                "-A INPUT -m state --state NEW -j LOG --log-prefix \"-j TARPIT \"\n"
                                                "COMMIT\n");

    // the real probe of this machine: mainline kernel, Debian's iptables
    if (geteuid() != 0)
        GTEST_SKIP() << "the kernel lists its iptables extensions to root only";
    fw_extensions real;
    fw_extensions_probe(real);
    for (const char *have : {"DNAT", "SNAT", "MASQUERADE", "LOG", "TCPMSS", "state", "recent", "limit", "tcp"})
        EXPECT_TRUE(fw_extension_available(real, have)) << have;
    for (const char *lacks : {"TRIGGER", "TARPIT", "webstr", "psd", "layer7", "ipp2p", "lscan", "geoip", "coova"})
        EXPECT_FALSE(fw_extension_available(real, lacks)) << lacks;
}

// Numbers, ports and addresses are the typed layer's (utils_parse); what
// the firewall adds is that a name is one word of a rule.
TEST(RuleBuffer, InterfaceAndProtocolWords)
{
    for (const char *w : {"eth0.1", "vlan2:0", "ppp0"})
        EXPECT_TRUE(fw_valid_ifname(w)) << w;
    // The last name has 16 characters, one more than Linux allows for an interface name.
    for (const char *w : {"a b", "a\"b", "a'b", "a\nb", "", "a\\b", "a$b", "a`b", "sixteen-chars-xx"})
        EXPECT_FALSE(fw_valid_ifname(w)) << w;
    for (const char *w : {"tcp", "udp", "both"})
        EXPECT_TRUE(fw_is_proto(w));
    for (const char *w : {"TCP", "icmp", "", "tcp "})
        EXPECT_FALSE(fw_is_proto(w)) << w;
}

TEST(Context, VerdictTargetsWebPortAndLanPrefix)
{
    nvram_clear();
    nvram_set("log_enable", "1");
    nvram_set("log_level", "1");
    nvram_set("lan_ipaddr", "192.168.100.1");
    nvram_set("lan_netmask", "255.255.255.0");
    nvram_set("remote_mgt_https", "1");
    nvram_set("https_lanport", "0");
    fw_context c;
    fw_context_fill(c);
    // Level 1 logs drops and rejects but leaves accepts plain; level 2 logs accepts too, and level
    // 0 restores the bare targets.
    fw_set_targets(c.log_level);
    EXPECT_EQ(log_drop, "logdrop");
    EXPECT_EQ(log_accept, "ACCEPT");
    EXPECT_EQ(log_reject, "logreject");
    EXPECT_EQ(log_tcpreject, "logreject_tcp");
    // With remote_mgt_https set the port comes from https_lanport, and "0" falls back to 443.
    // Below, the empty http_lanport falls back to 80 in the same way.
    EXPECT_EQ(c.web_lanport, 443);
    EXPECT_EQ(c.lanprefix, "192.168.100.");
    fw_set_targets(2);
    EXPECT_EQ(log_accept, "logaccept");
    fw_set_targets(0);
    EXPECT_EQ(log_drop, "DROP");
    EXPECT_EQ(log_tcpreject, "REJECT --reject-with tcp-reset");

    nvram_set("lan_ipaddr", "router");
    nvram_set("log_enable", "0");
    nvram_set("remote_mgt_https", "0");
    nvram_set("http_lanport", "");
    // The same context is filled again, so old values must be overwritten. log_level is still "1"
    // in nvram, but log_enable "0" forces the level to 0.
    fw_context_fill(c);
    EXPECT_EQ(c.lanprefix, "xxx.xxx.xxx.");
    EXPECT_EQ(c.log_level, 0);
    EXPECT_EQ(c.web_lanport, 80);
}

TEST(ScheduleState, FlagsAreReadCutAndRewritten)
{
    with_private_tmp([] {
        EXPECT_EQ(rule_state_set(1, 3), -1); // no file
        EXPECT_FALSE(f_exists("/tmp/.rule"));

        write_file("/tmp/.rule", "1,0,1,1,");
        // The first argument is the flag, the second the rule number counted from 1. The result
        // equals the number of set flags before that rule: "1,0" precedes rule 3, giving 1, and
        // "1,0,1" precedes rule 4, giving 2.
        EXPECT_EQ(rule_state_set(1, 3), 1);
        EXPECT_EQ(file("/tmp/.rule"), "1,0,1,1,");
        EXPECT_EQ(rule_state_set(0, 4), 2);
        EXPECT_EQ(file("/tmp/.rule"), "1,0,1,0,");

        // The table ends at the first field that is not a flag, so only "1,1," survives before
        // rule 1 is cleared. The empty field below cuts in the same way, leaving "1," to which
        // rule 2 is added.
        write_file("/tmp/.rule", "1,1,x,1,1,");
        EXPECT_EQ(rule_state_set(0, 1), 0);
        EXPECT_EQ(file("/tmp/.rule"), "0,1,");
        write_file("/tmp/.rule", "1,,1,");
        EXPECT_EQ(rule_state_set(1, 2), 1);
        EXPECT_EQ(file("/tmp/.rule"), "1,1,");
        write_file("/tmp/.rule", "0,1,");

        // outside the table of 20 rules: nothing stored
        EXPECT_EQ(rule_state_set(1, 21), -1);
        EXPECT_EQ(rule_state_set(1, 0), -1);
        EXPECT_EQ(file("/tmp/.rule"), "0,1,");
        // beyond the flags present: recorded, with zeros before it
        EXPECT_EQ(rule_state_set(1, 5), 1);
        EXPECT_EQ(file("/tmp/.rule"), "0,1,0,0,1,");
    });
}

TEST(FirewallLock, ExcludesAndADeadHolderReleasesAtOnce)
{
    with_private_tmp([] {
        // a file left behind without a holder does not hold anyone up
        write_file("/tmp/.fw_lock", "L");
        EXPECT_EQ(firewall_lock(), 0);
        EXPECT_EQ(file("/tmp/.fw_lock"), "L");
        firewall_unlock();
        EXPECT_FALSE(f_exists("/tmp/.fw_lock"));

        // One pipe per step: ready says the holder has the lock, got carries the waiter's result,
        // and go lets the waiter release it.
        int ready[2], got[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(got), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t holder = fork();
        if (holder == 0) {
            firewall_lock();
            if (write(ready[1], "h", 1) != 1)
                _exit(3);
            pause();
            _exit(0);
        }
        char ch;
        // Blocks until the holder has the lock; forking the waiter earlier would let it win the
        // race.
        ASSERT_EQ(read(ready[0], &ch, 1), 1);
        pid_t waiter = fork();
        if (waiter == 0) {
            int r = firewall_lock(); // 0: taken by the lock, not by the 10 s take-over
            char c = r == 0 ? 'y' : 'n';
            if (write(got[1], &c, 1) != 1)
                _exit(3);
            // Hold the lock until the parent has looked at the file.
            if (read(go[0], &c, 1) != 1)
                _exit(3);
            firewall_unlock();
            _exit(0);
        }
        // The waiter cannot have the lock while the holder lives.
        struct timeval tv = {0, 300000};
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(got[0], &fds);
        // A result of 0 means the 300 ms passed with nothing written, so the waiter is still
        // blocked.
        EXPECT_EQ(select(got[0] + 1, &fds, nullptr, nullptr, &tv), 0) << "lock taken while held";
        // SIGKILL cannot be caught, so the holder never gets to call firewall_unlock.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ASSERT_EQ(read(got[0], &ch, 1), 1);
        EXPECT_EQ(ch, 'y');
        EXPECT_TRUE(f_exists("/tmp/.fw_lock")); // the file stays, the lock went with its holder
        // Sent only after the file check above, since the waiter's unlock removes the file.
        // Waiting for its exit then makes the final check certain to come after that removal.
        ASSERT_EQ(write(go[1], "g", 1), 1);
        waitpid(waiter, nullptr, 0);
        EXPECT_FALSE(f_exists("/tmp/.fw_lock"));
    });
}

} // namespace
