// The LAN MAC address: what init_lan_hwaddr settles in the store and gives
// the interface, in a throwaway network namespace.
#include "lan.h"
#include "nvram.h"
#include "utils.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <string>

using namespace wantest;

namespace {

TEST(LanHwaddr, StoreSettledAndGivenToTheInterface)
{
    // Each row gives the stored values before the call and the two expected after it. In the
    // second row lan_hwaddr comes from the interface while et0macaddr comes from the safe copy, so
    // the two may differ.
    struct Case {
        const char *what;
        const char *ifname; // "lan0" exists, "gone0" does not
        const char *lan_hwaddr, *et0, *et0_safe;
        // expected afterwards; "cur" stands for the interface's own MAC
        const char *want_lan, *want_et0;
    } cases[] = {
        {"nothing stored: the interface's own MAC everywhere", "lan0", "", "", "", "cur", "cur"},
        {"no et0macaddr: the safe copy", "lan0", "", "", "02:00:00:00:00:05", "cur", "02:00:00:00:00:05"},
        {"kept LAN MAC; et0macaddr from it", "lan0", "02:12:34:56:78:9A", "", "", "02:12:34:56:78:9A",
         "02:12:34:56:78:9A"},
        {"interface unreadable: LAN MAC from et0macaddr", "gone0", "", "02:00:00:00:00:07", "",
         "02:00:00:00:00:07", "02:00:00:00:00:07"},
    };
    in_router([&] {
        make_veth("lan0", "peer0");
        std::string cur;
        ASSERT_EQ(get_hwaddr("lan0", cur), 1);
        // Kept for the whole test, as a row with a stored LAN MAC changes the address of lan0.
        const std::string original = cur;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Interface and all three settings are reset for each row, with empty strings too, so
            // nothing carries over from the row before.
            set_hwaddr("lan0", original.c_str());
            nvram_set("lan_hwaddr", c.lan_hwaddr);
            nvram_set("et0macaddr", c.et0);
            nvram_set("et0macaddr_safe", c.et0_safe);
            init_lan_hwaddr(c.ifname);
            auto want = [&](const char *w) { return std::string(w) == "cur" ? original : std::string(w); };
            EXPECT_EQ(nvram_safe_get("lan_hwaddr"), want(c.want_lan));
            EXPECT_EQ(nvram_safe_get("et0macaddr"), want(c.want_et0));
            // With gone0 there is no interface to read back, so that row checks the store alone.
            // For lan0 the interface must carry the same MAC as lan_hwaddr.
            if (std::string(c.ifname) == "lan0") {
                std::string now;
                get_hwaddr("lan0", now);
                EXPECT_EQ(now, want(c.want_lan));
            }
        }
    });
}

} // namespace
