// The dynamic DNS updater's configuration built in-process from a private
// settings store: which settings each provider index reads, the sections
// written, and hostile values that must never leave their quoted string.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nvram.h"
#include "services.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

PrivateStore g_store("ddns_unit");

using Settings = std::vector<std::pair<const char *, const char *>>;

std::string conf(const Settings &s, int *rc = nullptr)
{
    nvram_clear();
    nvram_set("ddns_force", "10");
    nvram_set("YL_BOARD", "X1");
    nvram_set("os_version", "3.0");
    for (const auto &kv : s)
        nvram_set(kv.first, kv.second);
    std::string out;
    int r = ddns_config_text(out);
    if (rc)
        *rc = r;
    return out;
}

bool has(const std::string &t, const std::string &p) { return t.find(p) != std::string::npos; }

TEST(DdnsConf, ProviderSettingsAndSections)
{
    std::string c = conf({{"ddns_enable", "1"}, {"ddns_username", "u1"}, {"ddns_passwd", "p1"},
                          {"ddns_hostname", "a.example b.example"}, {"ddns_username_3", "u3"}});
    EXPECT_EQ(c, "period = 600\nforced-update = 864000\n"
                 "user-agent =\"Quivera GmbH X1/3.0 support@tavrel.example\"\n"
                 "provider default@dyndns.org {\nusername = \"u1\"\npassword = \"p1\"\n"
                 "hostname = {\"a.example\", \"b.example\"}\nssl = false\n}\n\n");
    EXPECT_EQ(ddns_current_names().cache4, "/tmp/ddns/a.example.cache");

    c = conf({{"ddns_enable", "3"}, {"ddns_username_3", "u3"}, {"ddns_passwd_3", "p3"}, {"ddns_hostname_3", "h.example"},
              {"ddns_wildcard_3", "1"}, {"ddns_ssl", "1"}, {"ddns_wan_ip", "1"}});
    EXPECT_TRUE(has(c, "provider default@zoneedit.com {\nusername = \"u3\"\npassword = \"p3\"\n"
                       "hostname = {\"h.example\"}\nssl = true\nwildcard = true\n"
                       "checkip-command = \"/sbin/service checkwanip main\"\n}\n"))
        << c;

    // 7 updates every 15 minutes; 11 and 28 take a secret only; 27 and 32 none.
    EXPECT_TRUE(has(conf({{"ddns_enable", "7"}, {"ddns_hostname_7", "h.example"}}), "period = 900\n"));
    c = conf({{"ddns_enable", "11"}, {"ddns_passwd_11", "tok"}, {"ddns_hostname_11", "h.example"}});
    EXPECT_TRUE(has(c, "provider default@duckdns.org {\npassword = \"tok\"\nhostname")) << c;
    c = conf({{"ddns_enable", "27"}, {"ddns_username_27", "u"}, {"ddns_passwd_27", "x"}, {"ddns_hostname_27", "h.example"}});
    EXPECT_TRUE(has(c, "username = \"u\"\npassword = \"nopasswd\"\n")) << c;

    // IPv6: only for providers with an IPv6 identifier; 16 writes the IPv6 section alone.
    c = conf({{"ddns_enable", "1"}, {"ddns_hostname", "h.example"}, {"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
    EXPECT_FALSE(has(c, "allow-ipv6"));
    c = conf({{"ddns_enable", "16"}, {"ddns_hostname_16", "h.example"}, {"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
    EXPECT_TRUE(has(c, "allow-ipv6 = true\nprovider ipv6tb@he.net {\n")) << c;
    EXPECT_FALSE(has(c, "tunnelbroker.net"));
    EXPECT_TRUE(has(c, "checkip-path = /cdn-cgi/trace\n}\n"));
    c = conf({{"ddns_enable", "19"}, {"ddns_hostname_19", "h.example"}, {"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
    EXPECT_TRUE(has(c, "provider default@ipv4.dynv6.com {") && has(c, "provider default@dynv6.com {")) << c;

    // The custom provider.
    c = conf({{"ddns_enable", "5"}, {"ddns_username_5", "u"}, {"ddns_hostname_5", "h.example"},
              {"ddns_custom_5", "ddns.isp.example:8080"}, {"ddns_path_5", "/nic/update?h=%h&ip=%i"}});
    EXPECT_TRUE(has(c, "custom namecheap {\nusername = \"u\"\n")) << c;
    EXPECT_TRUE(has(c, "ddns-server = \"ddns.isp.example:8080\"\nddns-path = \"/nic/update?h=%h&ip=%i\"\n}\n")) << c;
}

TEST(DdnsConf, OffAndUnknownIndices)
{
    for (const char *v : {"0", "66", "-1", "x", "40"}) {
        int rc = 0;
        EXPECT_EQ(conf({{"ddns_enable", v}, {"ddns_hostname", "h.example"}}, &rc), "") << v;
        EXPECT_EQ(rc, -1) << v;
    }
}

TEST(DdnsConf, HostileValuesStayInTheirString)
{
    // Quotes and backslashes are escaped for the updater's strings.
    std::string c = conf({{"ddns_enable", "1"}, {"ddns_username", "u\"}"}, {"ddns_passwd", "p\\\" w"},
                          {"ddns_hostname", "h.example"}});
    EXPECT_TRUE(has(c, "username = \"u\\\"}\"\npassword = \"p\\\\\\\" w\"\n")) << c;

    // A line break in an account value: nothing is configured.
    for (const char *pw : {"p\nprovider x {", "p\r", "p\x7f"}) {
        int rc = 0;
        conf({{"ddns_enable", "1"}, {"ddns_passwd", pw}, {"ddns_hostname", "h.example"}}, &rc);
        EXPECT_EQ(rc, -1);
    }
    // Host names that are no domain names (a path, a quote) are left out.
    c = conf({{"ddns_enable", "1"}, {"ddns_hostname", "../../etc/x a\"b ok.example"}});
    EXPECT_TRUE(has(c, "hostname = {\"ok.example\"}\n")) << c;
    EXPECT_EQ(ddns_current_names().cache4, "/tmp/ddns/ok.example.cache");
    int rc = 0;
    conf({{"ddns_enable", "1"}, {"ddns_hostname", "/etc/passwd"}}, &rc);
    EXPECT_EQ(rc, -1);

    // A user name the address check's shell line cannot take keeps the
    // router's own address check out.
    c = conf({{"ddns_enable", "1"}, {"ddns_username", "a$(reboot)"}, {"ddns_hostname", "h.example"},
              {"ddns_wan_ip", "1"}});
    EXPECT_FALSE(has(c, "checkip-command")) << c;

    // The custom server is a host (and port), the path a path.
    for (Settings s : {Settings{{"ddns_custom_5", "a b"}, {"ddns_path_5", "/u"}},
                       Settings{{"ddns_custom_5", "h.example:99999"}, {"ddns_path_5", "/u"}},
                       Settings{{"ddns_custom_5", "h.example"}, {"ddns_path_5", "u"}},
                       Settings{{"ddns_custom_5", "h.example"}, {"ddns_path_5", "/u\n}"}}}) {
        s.insert(s.end(), {{"ddns_enable", "5"}, {"ddns_hostname_5", "h.example"}});
        conf(s, &rc);
        EXPECT_EQ(rc, -1) << s[0].second << " " << s[1].second;
    }
}

// Every provider the table names, with and without its IPv6 section, is one
// the real updater knows and parses.
TEST(DdnsConf, EveryProviderPassesTheUpdatersCheck)
{
    if (access("/usr/sbin/inadyn", X_OK) != 0)
        GTEST_SKIP() << "inadyn is not installed (scripts/deps.sh)";
    std::string path = g_store.root + "/inadyn.conf";
    int checked = 0;
    for (int i = 1; i <= 65; i++) {
        for (int v6 = 0; v6 < 2; v6++) {
            std::string idx = std::to_string(i), sfx = i == 1 ? "" : "_" + idx;
            std::string user = "ddns_username" + sfx, pass = "ddns_passwd" + sfx, host = "ddns_hostname" + sfx;
            int rc = 0;
            std::string c = conf({{"ddns_enable", idx.c_str()}, {user.c_str(), "u\\"}, {pass.c_str(), "p\\\" x"},
                                  {host.c_str(), "a.example b.example"}, {"ddns_custom_5", "ddns.example"},
                                  {"ddns_path_5", "/u?h=%h"}, {"ipv6_enable", v6 ? "1" : "0"},
                                  {"ddns_ipv6", "1"}, {"ddns_wan_ip", i % 2 ? "1" : "0"}},
                                 &rc);
            if (rc != 0) {
                EXPECT_FALSE(ddns_providers[i] && *ddns_providers[i]) << i;
                continue;
            }
            ASSERT_EQ(write_file(path.c_str(), c, 0600), 0);
            const char *argv[] = {"inadyn", "--check-config", "-f", path.c_str(), nullptr};
            EXPECT_EQ(_evalpid(argv, ">/dev/null", 10, nullptr), 0) << i << (v6 ? " (IPv6)\n" : "\n") << c;
            checked++;
        }
    }
    EXPECT_GE(checked, 2 * 33);
}

} // namespace
