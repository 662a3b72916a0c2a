// The hotspot gateway's and the captive portals' files built in-process:
// golden texts for a table of settings (HOTSPOT_GOLDEN_UPDATE=1 rewrites
// them), the router's key for the provider, and hostile values, which may
// only ever take lines away.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hotspot.h"
#include "nvram.h"
#include "quote.h"
#include "utils.h"
#include "support/factory_settings.h"
#include "support/private_store.h"

namespace {

PrivateStore g_store("hotspot_unit");

// A router with a WAN lease, a LAN DNS server and the gateway's radio.
void router(const Settings &extra)
{
    load_factory_settings({{"wan_ipaddr", "198.51.100.7"},
                           {"wan_get_dns", "198.51.100.53 198.51.100.54 198.51.100.55"},
                           {"lan_dns", "192.168.1.1"},
                           {"chilli_interface", "wlan0"},
                           {"hotss_interface", "wlan0"}});
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
}

std::string fixture(const std::string &name)
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/unit/")) + "/fixtures/hotspot/" + name + ".txt";
}

std::string slurp(const std::string &path)
{
    std::string s;
    read_file(path.c_str(), s);
    return s;
}

// Every file of the gateway or a portal, one after the other.
std::string gateway_files(bool provider)
{
    bool jffs = hotspot_jffs();
    std::string s = "==> ip-up.sh <==\n" + chilli_ipup_text() + "==> ip-down.sh <==\n" + chilli_ipdown_text();
    if (provider)
        return s + "==> hotss.conf <==\n" + chilli_hotss_conf_text(jffs);
    return s + "==> fonusers.local <==\n" + chilli_fonusers_text() + "==> chilli.conf <==\n" + chilli_conf_text(jffs);
}
std::string wifidog_files(bool) { return wifidog_conf_text(); }
std::string splash_files(bool) { return nodogsplash_conf_text(); }

struct Golden {
    const char *name;
    std::string (*files)(bool);
    bool provider;
    Settings settings;
};

const Settings generic_full = {
    {"chilli_enable", "1"},
    {"log_enable", "1"},
    {"log_level", "2"},
    {"jffs_mounted", "1"},
    {"chilli_radius", "radius.example.net"},
    {"chilli_backup", "10.0.0.9"},
    {"chilli_pass", "s3cret pass"},
    {"chilli_url", "https://portal.example.net/login.php"},
    {"chilli_dns1", "9.9.9.9"},
    {"chilli_uamsecret", "uam-secret"},
    {"chilli_uamanydns", "0"},
    {"chilli_uamallowed", "www.example.org,10.1.2.0/24"},
    {"chilli_uamdomain", ".example.org pay.example.com"},
    {"chilli_net", "192.168.182.0/24"},
    {"chilli_macauth", "1"},
    {"chilli_802.1Xauth", "1"},
    {"chilli_radiusnasid", "nas-01"},
    {"fon_userlist", "bob=pw1 alice carol=x=y dave="},
    {"chilli_additional", "swapoctets\r\nlocation=\"hall\"\r\n"},
};

const std::vector<Golden> goldens = {
    {"generic", gateway_files, false, generic_full},
    // The LAN bridge as hotspot interface (no restriction), no WAN; the DNS
    // servers from the user's list.
    {"generic_br0",
     gateway_files,
     false,
     {{"chilli_enable", "1"},
      {"chilli_interface", "br0"},
      {"wan_proto", "disabled"},
      {"wan_get_dns", "0.0.0.0"},
      {"wan_dns", "1.1.1.1"},
      {"altdns1", "8.8.4.4"},
      {"chilli_radius", "10.0.0.8"},
      {"chilli_pass", "pw"},
      {"chilli_url", "http://10.0.0.8/"}}},
    // Log level 1: accepted packets unlogged, dropped ones logged.
    {"provider",
     gateway_files,
     true,
     {{"hotss_enable", "1"},
      {"chilli_enable", "1"},
      {"log_enable", "1"},
      {"log_level", "1"},
      {"hotss_operatorid", "op1"},
      {"hotss_locationid", "7"},
      {"hotss_net", "10.9.0.0/24"},
      {"hotss_customuam", "portal.example.net"},
      {"hotss_customuamproto", "http"},
      {"hotss_customsplash", "1"},
      {"hotss_uamenable", "1"},
      {"hotss_uamallowed", "www.example.org"},
      {"hotss_uamdomain", "example.org .example.com"},
      {"usb_enable", "1"},
      {"usb_storage", "1"},
      {"usb_automnt", "1"},
      {"usb_mntpoint", "jffs"}}},
    // The provider's own portal, login on the splash page, no WAN DNS
    // servers: the LAN's and the alternative one.
    {"provider_defaults",
     gateway_files,
     true,
     {{"hotss_enable", "1"},
      {"chilli_enable", "1"},
      {"hotss_operatorid", "op1"},
      {"hotss_locationid", "7"},
      {"hotss_loginonsplash", "1"},
      {"wan_get_dns", ""},
      {"altdns1", "8.8.4.4"}}},
    {"wifidog",
     wifidog_files,
     false,
     {{"wd_enable", "1"},
      {"wd_gwid", "gw1"},
      {"wd_iface", "br0"},
      {"wd_gwport", "2060"},
      {"wd_httpdcon", "10"},
      {"wd_httpdname", "WiFiDog"},
      {"wd_interval", "60"},
      {"wd_timeout", "5"},
      {"wd_maclist", "00:11:22:33:44:55, 66:77:88:99:aa:bb"},
      {"wd_messagefile", "/etc/wifidog-msg.html"},
      {"wd_hostname", "auth.example.net"},
      {"wd_sslavailable", "1"},
      {"wd_sslport", "443"},
      {"wd_httpport", "80"},
      {"wd_auth", "1"},
      {"wd_realm", "Portal"},
      {"wd_username", "gw"},
      {"wd_password", "pw"},
      {"wd_path", "/wifidog/"}}},
    // No gateway ID of its own, no WAN (the user's external interface), the
    // user's own rule sets.
    {"wifidog_custom",
     wifidog_files,
     false,
     {{"wd_enable", "1"},
      {"router_name", "tavrel"},
      {"wan_proto", "disabled"},
      {"wd_extiface", "eth1"},
      {"wd_iface", "br0"},
      {"wd_hostname", "10.0.0.5"},
      {"wd_path", "/"},
      {"wd_config", "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"}}},
    {"nodogsplash",
     splash_files,
     false,
     {{"ND_enable", "1"},
      {"ND_ifname", "wlan0"},
      {"ND_ExcludePorts", "8080 8443"},
      {"ND_GatewayName", "Cafe"},
      {"ND_GatewayAddr", "192.168.1.1"},
      {"ND_GatewayIPRange", "192.168.1.0"},
      {"ND_GatewayIPRange_mask", "24"},
      {"ND_DocumentRoot", "/www/splash"},
      {"ND_HomePage", "http://example.net/"},
      {"ND_ForcedRedirect", "1"},
      {"ND_MaxClients", "50"},
      {"ND_dl", "2000"},
      {"ND_ul", "500"},
      {"ND_MACWhiteList", "00:11:22:33:44:55"}}},
    // The defaults; an empty mask gives no address range.
    {"nodogsplash_defaults",
     splash_files,
     false,
     {{"ND_enable", "1"}, {"ND_GatewayIPRange", "192.168.1.0"}, {"ND_GatewayIPRange_mask", ""}}},
};

} // namespace

TEST(HotspotConf, GoldenFiles)
{
    bool update = getenv("HOTSPOT_GOLDEN_UPDATE") != nullptr;
    for (const Golden &g : goldens) {
        SCOPED_TRACE(g.name);
        router(g.settings);
        std::string text = g.files(g.provider);
        if (update)
            write_file(fixture(g.name).c_str(), text);
        EXPECT_EQ(text, slurp(fixture(g.name)));
    }
}

TEST(HotspotConf, RemoteKeyFromTheMacDigest)
{
    // RFC 1321's own examples, across the 64-byte blocks.
    struct {
        std::string text;
        const char *hex;
    } vectors[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                   {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                   {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                    "57edf4a22be3c955ac49da2e2107b67a"},
                   {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}};
    for (const auto &v : vectors) {
        yl_md5_ctx ctx;
        unsigned char d[16];
        yl_md5_begin(&ctx);
        // In uneven pieces, as a caller may hash them.
        size_t half = v.text.size() / 3;
        yl_md5_hash(v.text.data(), half, &ctx);
        yl_md5_hash(v.text.data() + half, v.text.size() - half, &ctx);
        yl_md5_end(d, &ctx);
        std::string hex;
        for (unsigned char c : d)
            strcatf(hex, "%02x", c);
        EXPECT_EQ(hex, v.hex) << v.text.size() << " bytes";
    }
    EXPECT_EQ(hotspot_remote_key("00:11:22:33:44:55"), "862820460627");
    EXPECT_EQ(hotspot_remote_key("AA:BB:CC:DD:EE:FF"), "465403678074");
}

TEST(HotspotConf, RegistrationValuesAreUrlEncoded)
{
    router({{"hotss_enable", "1"},
            {"wl0_hwaddr", "00:11:22:aa:bb:cc"},
            {"hotss_operatorid", "op 1&x=y"},
            {"hotss_locationid", "loc/7\n#"},
            {"hotss_remotekey", "862820460627"}});
    EXPECT_EQ(hotspot_register_url(), std::string(HOTSPOT_REGISTER_URL) +
                                          "?mac=00-11-22-aa-bb-cc&operator=op%201%26x%3Dy&location=loc%2F7%0A%23"
                                          "&remotekey=862820460627");
}

TEST(HotspotConf, ChilliValuesBareQuotedOrRefused)
{
    const struct {
        const char *in, *out;
    } rows[] = {{"plain", "plain"},   {"a b", "\"a b\""}, {"=x", "\"=x\""},     {"it's", "\"it's\""},
                {"a\"b", nullptr},    {"a#b", nullptr},   {"x\nkname y", nullptr}, {"", nullptr}};
    for (const auto &r : rows) {
        std::string out = "-";
        int rc = chilli_quote(r.in, out);
        EXPECT_EQ(rc, r.out ? 0 : -1) << r.in;
        EXPECT_EQ(out, r.out ? r.out : "-") << r.in;
    }
}

const Settings &golden(const char *name)
{
    for (const Golden &g : goldens)
        if (std::string(g.name) == name)
            return g.settings;
    abort();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    if (at < text.size())
        out.push_back(text.substr(at));
    return out;
}

// A hostile value in any setting a file reads only ever removes lines from
// it: no line, directive, rule or shell command of its own.
TEST(HotspotConf, HostileValuesAddNothing)
{
    // What would break out of a line, a word or a quoted value (tabs, not
    // blanks, so that no list setting reads a plain second word).
    const std::vector<const char *> breakers = {"x\nuamallowed\t0.0.0.0/0", "x\rradiusserver1\tevil",
                                                "x\"\tdns1\t\"6.6.6.6", "x\\", "bob=pw\nroot:x"};
    // And for names, addresses and numbers (and one-word values of the
    // portals): what no parser may let through.
    const std::vector<const char *> typed = {"$(reboot)", "a b", "../../etc/passwd", "x'y"};
    // The portals' other values: one word.
    const std::vector<const char *> words = {"a b", "x{", "}", "#x"};
    struct Target {
        const char *name;
        std::string (*files)(bool);
        bool provider;
        std::vector<const char *> text_keys, typed_keys, word_keys;
    };
    const std::vector<Target> targets = {
        {"generic",
         gateway_files,
         false,
         {"chilli_pass", "chilli_url", "chilli_uamsecret", "chilli_macpasswd", "chilli_radiusnasid", "fon_userlist",
          "chilli_uamdomain"},
         {"chilli_interface", "chilli_radius", "chilli_backup", "chilli_dns1", "chilli_uamallowed", "chilli_net",
          "wan_ifname", "wan_ipaddr", "wan_get_dns", "lan_dns"},
         {}},
        {"provider",
         gateway_files,
         true,
         {"hotss_radiussecret", "hotss_operatorid", "hotss_locationid", "hotss_uamdomain"},
         {"hotss_interface", "hotss_net", "hotss_customuam", "hotss_customuamproto", "hotss_uamallowed", "altdns1"},
         {}},
        {"wifidog",
         wifidog_files,
         false,
         {},
         {"wd_iface", "wd_gwport", "wd_httpdcon", "wd_interval", "wd_timeout", "wd_maclist", "wd_hostname",
          "wd_sslport", "wd_httpport", "wan_ifname"},
         {"wd_gwid", "wd_httpdname", "wd_messagefile", "wd_realm", "wd_username", "wd_password", "wd_path"}},
        {"nodogsplash",
         splash_files,
         false,
         {"ND_ExcludePorts"},
         {"ND_ifname", "ND_GatewayAddr", "ND_GatewayIPRange", "ND_GatewayIPRange_mask", "ND_GatewayPort",
          "ND_MaxClients", "ND_PreAuthIdleTimeout", "ND_LoginTimeout", "ND_CheckInterval", "ND_dl", "ND_ul",
          "ND_MACWhiteList"},
         {"ND_GatewayName", "ND_DocumentRoot", "ND_StatusPage", "ND_SplashPage", "ND_HomePage"}},
    };
    for (const Target &t : targets) {
        router(golden(t.name));
        std::vector<std::string> base = lines(t.files(t.provider));
        std::set<std::string> known(base.begin(), base.end()), directives;
        for (const std::string &l : base)
            directives.insert(l.substr(0, l.find_first_of(" \t")));
        auto check = [&](const char *key, const char *v) {
            SCOPED_TRACE(std::string(t.name) + " " + key + "=" + testing::PrintToString(std::string(v)));
            router(golden(t.name));
            nvram_set(key, v);
            std::vector<std::string> got = lines(t.files(t.provider));
            // The provider's IDs stand URL-encoded in the portal's address;
            // a bad portal or protocol gives the provider's own, a bad DNS
            // server the WAN's: other values, but never another directive.
            bool fallback = !strcmp(key, "hotss_operatorid") || !strcmp(key, "hotss_locationid") ||
                            !strcmp(key, "hotss_customuam") || !strcmp(key, "hotss_customuamproto") ||
                            !strcmp(key, "chilli_dns1");
            EXPECT_LE(got.size(), base.size());
            for (const std::string &l : got) {
                if (fallback)
                    EXPECT_TRUE(directives.count(l.substr(0, l.find_first_of(" \t")))) << "new directive: " << l;
                else
                    EXPECT_TRUE(known.count(l)) << "new line: " << l;
            }
        };
        for (const char *key : t.text_keys)
            for (const char *v : breakers)
                check(key, v);
        for (const char *key : t.typed_keys) {
            for (const char *v : breakers)
                check(key, v);
            for (const char *v : typed)
                check(key, v);
        }
        for (const char *key : t.word_keys)
            for (const auto *list : {&breakers, &words})
                for (const char *v : *list)
                    check(key, v);
    }
    // A name the shell would read never reaches the interface scripts.
    router(golden("generic"));
    nvram_set("chilli_interface", "wlan0;reboot");
    nvram_set("wan_ifname", "vlan2&reboot");
    for (const std::string &l : lines(chilli_ipup_text() + chilli_ipdown_text() + chilli_conf_text(true)))
        EXPECT_EQ(l.find("reboot"), std::string::npos) << l;
}

// One bad item of the walled garden leaves that item out, not the garden.
TEST(HotspotConf, WalledGardenKeepsItsGoodItems)
{
    for (const char *key : {"chilli_uamallowed", "hotss_uamallowed"}) {
        bool provider = key[0] == 'h';
        router(golden(provider ? "provider" : "generic"));
        nvram_set("hotss_uamenable", "1");
        nvram_set(key, "www.example.org,bad host,,10.1.2.0/24,$(reboot)");
        std::string text = provider ? chilli_hotss_conf_text(false) : chilli_conf_text(false);
        EXPECT_TRUE(text.find("\nuamallowed www.example.org,10.1.2.0/24\n") != std::string::npos) << key << "\n"
                                                                                                  << text;
        nvram_set(key, "bad host");
        text = provider ? chilli_hotss_conf_text(false) : chilli_conf_text(false);
        EXPECT_TRUE(text.find("bad") == std::string::npos) << text;
    }
}
