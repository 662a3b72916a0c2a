// /tmp/ppp/options.pppoe as the WAN start writes it, read by the real pppd
// (dry run, with a stand-in /dev/ppp and the PPPoE plug-in on a veth).
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Counts the lines of `text` that begin with `start`; a match further along a line does not count.
// For "plugin a\nuse plugin b" and "plugin " the result is 1. The comparison is made on the whole
// text, so `start` must not hold a newline.
int lines_starting(const std::string &text, const std::string &start)
{
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts: `end` becomes the text's size, and `pos`,
        // one past that, ends the loop.
        if (end == std::string::npos)
            end = text.size();
        n += text.compare(pos, start.size(), start) == 0;
        pos = end + 1;
    }
    return n;
}

struct Row {
    const char *name;
    // Laid over `base`, so a key named here wins over the common value.
    sandbox::Env settings;
    std::vector<std::string> shown; // in pppd's list of options in effect
    // Whether pppd is to exit with 0; otherwise 2 is expected, and `shown` holds its complaint
    // instead of options.
    bool accepted;
};

TEST(WanPppoe, OptionsFileAcceptedByPppd)
{
    SANDBOX_NEEDS_HOST_ROOT("pppd is executable by root and group dip only");
    Sandbox::Options opt;
    opt.shims = {"pppd"}; // the start runs the shim; the test runs the real one
    Sandbox sb(opt);
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    // The plug-in's directory carries pppd's version, so the first match is linked to the fixed
    // path.
    sb.sh("touch /dev/ppp; ln -sf $(ls /usr/lib/pppd/*/rp-pppoe.so | head -1) /usr/lib/rp-pppoe.so");
    const sandbox::Env base = {{"wan_proto", "pppoe"},   {"wan_ifname", "vlan2"},         {"lan_ifname", "br0"},
                               {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"ppp_demand", "0"},
                               {"ppp_username", "user@isp"}, {"ppp_passwd", "secret"}};
    // Each row pairs settings with text that pppd must print. The idle time of 5 has to come out
    // as 300, which is 5 times 60. The hostile row puts line breaks into values, where a careless
    // writer would let the rest of the value become an option line of its own.
    const Row rows[] = {
        {"persistent", {}, {"user user@isp", "persist", "lcp-echo-interval 3", "noccp"}, true},
        {"demand, every option",
         {{"ppp_demand", "1"},
          {"ppp_idletime", "5"},
          {"pppoe_service", "fast"},
          {"pppoe_host_uniq", "0a0b"},
          {"ppp_mlppp", "1"},
          {"ppp_asyncmap", "1"},
          {"ppp_debug", "1"},
          {"ipv6_enable", "1"},
          {"mtu_enable", "1"},
          {"wan_mtu", "1400"},
          {"ppp_mppe", "require-mppe-128"}},
         {"demand", "idle 300", "lcp-echo-interval 600", "ktune", "mp", "asyncmap 0", "debug",
          "require-mppe-128", "10.112.112.112:10.112.112.113"},
         true},
        {"hostile values",
         {{"ppp_username", "o'brien \\ \"x\"\n# plugin /tmp/evil.so"},
          {"ppp_passwd", "p'\nconnect /bin/sh"},
          {"pppoe_service", "svc\nplugin /tmp/evil.so"},
          {"ppp_mppe", "mppe required plugin /tmp/evil.so"}},
         {"nomppe"},
         true},
        // Debian's pppd has no MPPC compression (the router's has); it is
        // the one option it refuses.
        {"MPPC compression", {{"ppp_compression", "1"}}, {"unrecognized option 'mppc'"}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a start that writes nothing would pass on the previous row's file.
        sb.run("rm -f /tmp/ppp/options.pppoe");
        sb.nvram_set(base);
        // These are the keys that rows set and `base` does not reset. An optional key added to a
        // row belongs here too, or it leaks into the rows after it.
        for (const char *k : {"ppp_idletime", "pppoe_service", "pppoe_host_uniq", "ppp_mlppp", "ppp_asyncmap",
                              "ppp_debug", "ipv6_enable", "mtu_enable", "wan_mtu", "ppp_mppe", "ppp_compression"})
            sb.nvram_unset(k);
        sb.nvram_set(row.settings);
        sb.clear_calls();
        auto r = sb.run("service wan_boot start");
        ASSERT_TRUE(r.ok()) << describe(r);
        bool ran = false;
        for (const std::string &c : sb.calls())
            ran |= c == "pppd file /tmp/ppp/options.pppoe";
        EXPECT_TRUE(ran);
        EXPECT_EQ(sb.sh("stat -c %a /tmp/ppp/options.pppoe"), "600\n");
        std::string file = sb.read("/tmp/ppp/options.pppoe");
        // The size picks out the row with every option, which has 11 settings while the others
        // have at most 4; only that row sets an MTU of 1400. The default is Ethernet's 1500 less 8
        // bytes of PPPoE and PPP headers.
        std::string mtu = row.settings.size() > 8 ? "mtu 1400\nmru 1400\n" : "mtu 1492\nmru 1492\n";
        EXPECT_TRUE(has(file, mtu)) << file;

        r = sb.run("/usr/sbin/pppd file /tmp/ppp/options.pppoe dryrun nodetach");
        std::string out = r.out + r.err;
        if (row.accepted) {
            EXPECT_EQ(r.status, 0) << describe(r) << sb.read("/tmp/ppp/options.pppoe");
        } else {
            EXPECT_EQ(r.status, 2) << describe(r);
        }
        for (const std::string &s : row.shown)
            EXPECT_TRUE(has(out, s)) << s << "\n" << out;
        // A second plugin line would mean that the user name, service or MPPE value broke out of
        // its word; a connect line would mean the password did.
        if (row.accepted) {
            // One plug-in, no connect script beyond the dial-on-demand one.
            EXPECT_EQ(lines_starting(out, "plugin "), 1) << out;
            EXPECT_EQ(lines_starting(out, "connect /bin/sh"), 0) << out;
        }
    }
    // The hostile user name came back as one word, exactly.
    sb.nvram_set(base);
    // The last row left this set and `base` does not cover it; pppd would refuse the file again.
    sb.nvram_unset("ppp_compression");
    sb.nvram_set("ppp_username", "o'brien \\ \"x\"\n# plugin /tmp/evil.so");
    sb.run("service wan_boot start");
    auto r = sb.run("/usr/sbin/pppd file /tmp/ppp/options.pppoe dryrun nodetach");
    // pppd prints the value escaped: the backslash doubled, a backslash before each double quote,
    // and the line break as the two characters \n. Finding all of it after "user " shows that
    // nothing was cut off at the quote, the hash or the line break.
    EXPECT_TRUE(has(r.out + r.err, "user o'brien \\\\ \\\"x\\\"\\n# plugin /tmp/evil.so")) << describe(r);
}

} // namespace
