// The client-bridge relay's command line, and its debug output reaching the
// system log through a pipe made without a shell.
#include "lan_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sandbox::describe;
using sandbox::Sandbox;
using namespace lan_test;

// With relayd as a shim, its command line is recorded for sb.calls() and its output can be
// scripted through shim_reply.
Sandbox::Options relay_shim()
{
    Sandbox::Options o;
    o.shims = {"relayd"};
    return o;
}

// The base for the tests that expect a relay. They set it first and their own settings after it;
// the last test uses mode "ap" instead and expects no call.
const sandbox::Env client_bridge = {
    {"wlan0_mode", "wet"}, {"wlan0_net_mode", "mixed"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
};

// Without gateway settings the command has no -G; with wlan0_relayd_gw_auto at 0, the given
// address appears as -G ahead of -L.
TEST(Relay, CommandLinesByGatewayMode)
{
    struct {
        const char *what;
        sandbox::Env settings;
        const char *call;
    } cases[] = {
        {"gateway found by the relay", {}, "relayd -I br0 -I wlan0 -L 192.168.1.1 -D -B"},
        {"gateway given",
         {{"wlan0_relayd_gw_auto", "0"}, {"wlan0_relayd_gw_ipaddr", "192.168.1.254"}},
         "relayd -I br0 -I wlan0 -G 192.168.1.254 -L 192.168.1.1 -D -B"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb(relay_shim());
        sb.nvram_set(client_bridge);
        sb.nvram_set(c.settings);
        auto r = sb.run("service stabridge start");
        ASSERT_EQ(r.status, 0) << describe(r);
        // Filled by the loop's condition, which polls up to 500 times, 20 ms apart, so about 10 s
        // passes before a missing call fails the size check.
        std::vector<std::string> calls;
        // Started in the background: wait for its one call.
        for (int i = 0; i < 500 && (calls = sb.calls()).empty(); i++)
            usleep(20000);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.call);
    }
}

TEST(Relay, DebugOutputGoesToTheSystemLog)
{
    Sandbox sb(relay_shim());
    sb.nvram_set(client_bridge);
    sb.nvram_set("wlan0_relayd_debug", "1");
    // Scripted before the start, because the relay runs as soon as the service launches it.
    sb.shim_reply("relayd", "relayd: relaying between br0 and wlan0\n");
    auto r = sb.run("service stabridge start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string log;
    for (int i = 0; i < 500 && (log = sb.syslog()).find("relaying between br0 and wlan0") == std::string::npos; i++)
        usleep(20000);
    // Repeats the loop's search, since the loop also ends when its tries run out; the log is then
    // printed with the failure.
    EXPECT_NE(log.find("relaying between br0 and wlan0"), std::string::npos) << log;
    ASSERT_FALSE(sb.calls().empty());
    // The debug setting adds -dd at the end and leaves the rest of the command as it is without
    // debugging.
    EXPECT_EQ(sb.calls()[0], "relayd -I br0 -I wlan0 -L 192.168.1.1 -D -B -dd");
}

// Both start and stop must still report success when there is nothing to relay.
TEST(Relay, NoClientBridgeStartsNothing)
{
    Sandbox sb(relay_shim());
    sb.nvram_set({{"wlan0_mode", "ap"}, {"lan_ipaddr", "192.168.1.1"}});
    ASSERT_EQ(sb.run("service stabridge start").status, 0);
    ASSERT_EQ(sb.run("service stabridge stop").status, 0);
    EXPECT_TRUE(sb.calls().empty());
}

} // namespace
