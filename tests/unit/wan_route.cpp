// Routes through the kernel's routing requests, in a private network.
#include "utils.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace wantest;

namespace {

std::string routes() { return run_out({"ip", "-4", "route", "show"}); }
bool has(const std::string &route) { return routes().find(route) != std::string::npos; }

TEST(Routes, AddAndDeleteLikeTheRouteCommand)
{
    in_router([] {
        make_veth("r0", "r1");
        ASSERT_EQ(ifconfig("r0", IFUP, "10.9.0.2", "255.255.255.0"), 0);

        EXPECT_EQ(route_add("r0", 0, "0.0.0.0", "10.9.0.1", "0.0.0.0"), 0);
        EXPECT_TRUE(has("default via 10.9.0.1 dev r0 \n")) << routes();
        EXPECT_EQ(route_add("r0", 0, "192.0.2.9", "10.9.0.1", "255.255.255.255"), 0);
        EXPECT_TRUE(has("192.0.2.9 via 10.9.0.1 dev r0")) << routes();
        EXPECT_EQ(route_add("r0", 5, "198.51.100.0", "10.9.0.1", "255.255.255.0"), 0);
        EXPECT_TRUE(has("198.51.100.0/24 via 10.9.0.1 dev r0 metric 5")) << routes();
        EXPECT_EQ(route_add("r0", 0, "203.0.113.7", nullptr, "255.255.255.255"), 0);
        EXPECT_TRUE(has("203.0.113.7 dev r0 scope link")) << routes();

        EXPECT_EQ(route_del("r0", 0, "192.0.2.9", "10.9.0.1", "255.255.255.255"), 0);
        EXPECT_FALSE(has("192.0.2.9")) << routes();
        EXPECT_EQ(route_del("r0", 5, "198.51.100.0", nullptr, "255.255.255.0"), 0);
        EXPECT_FALSE(has("198.51.100.0")) << routes();

        // Deleting "the routes of the interface" removes its default routes
        // one at a time, whatever their metric, then fails.
        EXPECT_EQ(route_add("r0", 10, "0.0.0.0", "10.9.0.3", "0.0.0.0"), 0);
        EXPECT_EQ(route_del("r0", 0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(route_del("r0", 0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(route_del("r0", 0, nullptr, nullptr, nullptr), -1);
        EXPECT_FALSE(has("default")) << routes();
        EXPECT_TRUE(has("10.9.0.0/24 dev r0")) << "the subnet route stays";

        // Refused: texts that are no addresses, host bits outside the mask,
        // an unreachable gateway, an over-long device name.
        errno = 0;
        EXPECT_EQ(route_add("r0", 0, "10.1.1.1; reboot", "10.9.0.1", "255.255.255.255"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(route_add("r0", 0, "198.51.100.7", "10.9.0.1", "255.255.255.0"), -1);
        EXPECT_EQ(route_add("r0", 0, "0.0.0.0", "172.31.0.1", "0.0.0.0"), -1);
        EXPECT_EQ(route_add("abcdefghijklmnopq", 0, "0.0.0.0", "10.9.0.1", "0.0.0.0"), -1);
        EXPECT_FALSE(has("default")) << routes();
    });
}

} // namespace
