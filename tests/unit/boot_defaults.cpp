// The built-in defaults and the factory-defaults step of the boot.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <cerrno>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot.h"
#include "defaults.h"
#include "nvram.h"
#include "service.h"
#include "tavrel_build.h"
#include "utils.h"
#include "boot/temp_store.h"

static TempStore store;

// A name in two tables with different values is a conflict: the later
// table silently wins on a reset and the earlier on a fill-in.
TEST(DefaultsTable, NamesAreValidAndNeverConflictAcrossSubsystems)
{
    std::map<std::string, std::string> seen;
    int count = 0;
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++) {
            count++;
            EXPECT_TRUE(d->value) << d->name;
            EXPECT_FALSE(strpbrk(d->name, "= \n\t")) << d->name;
            auto [it, fresh] = seen.emplace(d->name, d->value);
            EXPECT_TRUE(fresh || it->second == d->value)
                << d->name << ": \"" << it->second << "\" and \"" << d->value << "\"";
        }
    nvram_default *all = load_defaults();
    int n = 0;
    while (all[n].name)
        n++;
    EXPECT_EQ(n, count);
    EXPECT_STREQ(all[0].name, core_defaults[0].name);
    free_defaults(all);
}

TEST(DefaultsTable, FactoryCredentialsAreMd5CryptFromTheBuild)
{
    for (const char *h : {TAVREL_FACTORY_USER_HASH, TAVREL_FACTORY_PASSWD_HASH}) {
        EXPECT_EQ(strlen(h), 34u);
        EXPECT_EQ(std::string(h).substr(0, 3), "$1$");
    }
}

TEST(DefaultsTable, RadiosAreNeverOpenAndShareNoKey)
{
    nvram_default *all = load_defaults();
    for (nvram_default *d = all; d->name; d++) {
        std::string name = d->name;
        EXPECT_EQ(name.find("wpa_psk"), std::string::npos) << "built-in key " << name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "_akm") == 0) {
            EXPECT_STRNE(d->value, "disabled") << name;
        }
    }
    free_defaults(all);
}

// The rating runs in a detached grandchild. This process is made the
// subreaper of its descendants, so that a test can wait for every rating it
// started (and none writes into the next test's store).
static std::string wait_for_ratings(void)
{
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR)
        ;
    // qemu-user does not hand orphans to a subreaper: wait for the value.
    for (int i = 0; TAVREL_EMULATED && i < 1200 && nvram_empty("cpu_rating"); i++)
        usleep(50000);
    return nvram_safe_get("cpu_rating");
}

class Restore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override { wait_for_ratings(); }
    void SetUp() override
    {
        nvram_clear();
        // The rating is measured once per store; spare each test the seconds.
        nvram_set("cpu_rating", "1.0");
    }
};

TEST_F(Restore, ErasedStoreGetsEverythingAndIsCommitted)
{
    nvram_unset("cpu_rating");
    nvram_set("stale_setting", "x");
    nvram_set("dhcp_start", "100");
    start_restore_defaults();
    EXPECT_STREQ(nvram_safe_get("router_name"), "tavrel");
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_STREQ(nvram_safe_get("lan_ifname"), "br0");
    EXPECT_STREQ(nvram_safe_get("wan_ifname"), "vlan2");
    EXPECT_STREQ(nvram_safe_get("lan_ifnames"), "vlan1 vlan2 ra0 ba0");
    EXPECT_FALSE(nvram_exists("stale_setting"));
    EXPECT_STREQ(nvram_safe_get("sysup"), "0");
    EXPECT_STREQ(nvram_safe_get("http_username"), TAVREL_FACTORY_USER_HASH);
    EXPECT_STREQ(nvram_safe_get("http_passwd"), TAVREL_FACTORY_PASSWD_HASH);
    EXPECT_STREQ(nvram_safe_get("os_version"), TAVREL_REVISION);
    EXPECT_NE(wait_for_ratings(), "");
    std::string psk0 = nvram_safe_get("wlan0_wpa_psk"), psk1 = nvram_safe_get("wlan1_wpa_psk");
    EXPECT_EQ(psk0.size(), 16u);
    EXPECT_NE(psk0, psk1);
    // An erased store keeps no old dhcp_start: the pool start is built fresh
    // only from a short value.
    EXPECT_STRNE(nvram_safe_get("dhcp_start"), "100");
    EXPECT_STRNE(nvram_safe_get("dhcp_start"), "192.168.1.");
}

TEST_F(Restore, FilledStoreKeepsSettingsAndClearsStatus)
{
    start_restore_defaults();
    nvram_set("router_name", "myrouter");
    nvram_set("wanup", "1");
    nvram_set("sysup", "1");
    nvram_set("lan_dhcpaddr", "10.0.0.9");
    nvram_set("custom", "kept");
    nvram_unset("syslogd_enable");
    std::string psk = nvram_safe_get("wlan0_wpa_psk");
    start_restore_defaults();
    EXPECT_STREQ(nvram_safe_get("router_name"), "myrouter");
    EXPECT_STREQ(nvram_safe_get("custom"), "kept");
    EXPECT_STREQ(nvram_safe_get("wanup"), "0");
    EXPECT_STREQ(nvram_safe_get("sysup"), "0");
    EXPECT_FALSE(nvram_exists("lan_dhcpaddr"));
    EXPECT_STREQ(nvram_safe_get("syslogd_enable"), "1"); // a missing default is filled in
    EXPECT_EQ(psk, nvram_safe_get("wlan0_wpa_psk"));    // no reset, no new key
}

TEST_F(Restore, RequestedResetAndInspectionEraseTheStore)
{
    for (const char *how : {"sv_restore_defaults", "product_name"}) {
        start_restore_defaults();
        nvram_set("custom", "gone");
        nvram_set(how, !strcmp(how, "product_name") ? "INSPECTION" : "1");
        start_restore_defaults();
        EXPECT_FALSE(nvram_exists("custom")) << how;
        EXPECT_FALSE(nvram_exists("product_name")) << how;
        EXPECT_STREQ(nvram_safe_get("sv_restore_defaults"), "0") << how;
    }
}

TEST_F(Restore, MigratesClockAndShortPoolStart)
{
    start_restore_defaults();
    nvram_unset("overclocking");
    nvram_set("clkfreq", "400,200");
    nvram_set("dhcp_start", "100");
    nvram_set("lan_ipaddr", "10.1.2.1");
    start_restore_defaults();
    EXPECT_STREQ(nvram_safe_get("overclocking"), "400");
    EXPECT_STREQ(nvram_safe_get("dhcp_start"), "10.1.2.100");
}

TEST_F(Restore, ChangedClockClearsTheRating)
{
    nvram_set("overclocking", "400");
    start_overclocking();
    EXPECT_STREQ(nvram_safe_get("prev_overclocking"), "400");
    EXPECT_STREQ(nvram_safe_get("cpu_rating"), "1.0");
    nvram_set("overclocking", "500");
    start_overclocking();
    EXPECT_STREQ(nvram_safe_get("prev_overclocking"), "500");
    // measured again, in the background: the caller does not wait for it
    EXPECT_TRUE(nvram_empty("cpu_rating"));
    std::string rating = wait_for_ratings();
    EXPECT_NE(rating, "1.0");
    EXPECT_GT(atof(rating.c_str()), 0.0);
}

TEST_F(Restore, DefaultsServiceLoadsExactlyTheTable)
{
    nvram_set("custom", "gone");
    start_defaults();
    EXPECT_FALSE(nvram_exists("custom"));
    EXPECT_STREQ(nvram_safe_get("router_name"), "tavrel");
    EXPECT_FALSE(nvram_exists("cpu_rating"));
}

TEST_F(Restore, WhatTheBootFailureResetKeptSurvives)
{
    // the store as the boot-failure reset leaves it
    nvram_set("boot_fails", "6");
    nvram_set("boot_last_fail", "6");
    nvram_set("lan_ipaddr", "10.9.8.1");
    nvram_set("wlan0_net_mode", "disabled");
    start_restore_defaults();
    EXPECT_STREQ(nvram_safe_get("router_name"), "tavrel");
    EXPECT_STREQ(nvram_safe_get("boot_fails"), "6");
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "10.9.8.1");
    EXPECT_STREQ(nvram_safe_get("wlan0_net_mode"), "disabled");
    EXPECT_STREQ(nvram_safe_get("wlan1_net_mode"), "mixed");
}

TEST_F(Restore, MissingRequestFlagErasesNothing)
{
    start_restore_defaults();
    nvram_unset("sv_restore_defaults");
    nvram_set("custom", "kept");
    start_restore_defaults();
    EXPECT_STREQ(nvram_safe_get("custom"), "kept");
    EXPECT_STREQ(nvram_safe_get("sv_restore_defaults"), "0");
}
