// Dynamic DNS with the real inadyn in the sandbox: a provider's update
// server in the ISP namespace (the custom provider) takes the router's
// updates; the answer fills the cache and the last-registered settings
// through the success applet; a new WAN address gives one update, an
// unchanged one none.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// One line per request: "<path> <user>:<password>" with the Basic
// credentials decoded, so the test sees exactly what arrived.
const char SERVER[] = R"(import base64, http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        auth = self.headers.get('Authorization', '')
        cred = base64.b64decode(auth.split(' ', 1)[1]).decode() if ' ' in auth else ''
        with open('/tmp/isp-requests', 'a') as f:
            f.write(self.path + ' ' + cred + '\n')
        body = b'good 10.0.0.2\n'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(('10.0.0.1', 8080), H).serve_forever()
)";

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

TEST(DdnsService, CustomProviderUpdateThroughTheRealUpdater)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip addr add 10.0.0.2/24 dev vlan2 && ip -n isp addr add 10.0.0.1/24 dev eth0");
    sb.write("/tmp/isp-server.py", SERVER);
    sb.spawn_in("isp", "exec python3 /tmp/isp-server.py");
    ASSERT_TRUE(sb.wait_until("ip netns exec isp ss -ltn | grep -q 10.0.0.1:8080"));

    const std::string pw = "p\"w\\ x";
    sb.nvram_set({{"wan_proto", "dhcp"},
                  {"wan_ifname", "vlan2"},
                  {"wan_ipaddr", "10.0.0.2"},
                  {"ddns_enable", "5"},
                  {"ddns_username_5", "router"},
                  {"ddns_passwd_5", pw},
                  {"ddns_hostname_5", "home.isp.example"},
                  {"ddns_custom_5", "10.0.0.1:8080"},
                  {"ddns_path_5", "/update?host=%h&ip=%i"},
                  {"ddns_ssl", "0"},
                  {"ddns_wan_ip", "1"},
                  {"ddns_force", "10"},
                  {"ddns_loglevel", "info"},
                  {"ddns_once", "1"}});
    auto r = sb.run("service ddns start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.sh("stat -c %a /tmp/ddns/inadyn.conf"), "600\n");
    EXPECT_TRUE(sb.run("inadyn --check-config -f /tmp/ddns/inadyn.conf").ok());

    // The first update carries the password exactly as stored.
    ASSERT_TRUE(sb.wait_until("grep -q . /tmp/isp-requests")) << sb.syslog();
    EXPECT_EQ(sb.read("/tmp/isp-requests"), "/update?host=home.isp.example&ip=10.0.0.2 router:" + pw + "\n");
    // The success applet keeps what was registered.
    ASSERT_TRUE(sb.wait_until("[ \"$(nvram get ddns_custom_buf)\" = 10.0.0.1:8080 ]")) << sb.syslog();
    EXPECT_EQ(sb.nvram_get("ddns_cache"), "10.0.0.2");
    EXPECT_EQ(sb.nvram_get("ddns_enable_buf"), "5");
    EXPECT_EQ(sb.nvram_get("ddns_hostname_buf"), "home.isp.example");
    EXPECT_EQ(sb.nvram_get("ddns_username_buf"), "router");
    EXPECT_EQ(sb.nvram_get("ddns_path_buf"), "/update?host=%h&ip=%i");
    // The password is remembered as a hash only.
    EXPECT_EQ(sb.nvram_get("ddns_passwd_buf").rfind("$6$", 0), 0u);

    // An unchanged address is not registered again; a new one once.
    sb.sh("kill -USR2 $(cat /var/run/inadyn.pid)");
    ASSERT_TRUE(sb.wait_until("grep -q 'No IP# change detected' /var/log/messages")) << sb.syslog();
    EXPECT_EQ(count(sb.read("/tmp/isp-requests"), "\n"), 1);
    // The new address comes with the WAN's own event: the WAN service
    // restarts the updater, which registers it once.
    sb.sh("ip addr add 10.0.0.3/24 dev vlan2");
    sb.nvram_set("wan_ipaddr", "10.0.0.3");
    ASSERT_TRUE(sb.run("service wan_service start").ok());
    ASSERT_TRUE(sb.wait_until("[ \"$(nvram get ddns_cache)\" = 10.0.0.3 ]")) << sb.syslog();
    std::string reqs = sb.read("/tmp/isp-requests");
    EXPECT_EQ(count(reqs, "\n"), 2) << reqs;
    EXPECT_TRUE(has(reqs, "&ip=10.0.0.3 router:")) << reqs;

    // The WAN service restarts the updater: the stored cache keeps an
    // unchanged address from being registered again.
    sb.sh("logger -t test restart-mark");
    ASSERT_TRUE(sb.run("service wan_service start").ok());
    ASSERT_TRUE(sb.wait_until("sed -n '/restart-mark/,$p' /var/log/messages | grep -q 'No IP# change detected'")) << sb.syslog();
    EXPECT_EQ(count(sb.read("/tmp/isp-requests"), "\n"), 2) << sb.read("/tmp/isp-requests");

    // The log never shows the credentials.
    std::string log = sb.syslog();
    EXPECT_FALSE(has(log, "Authorization")) << log;
    EXPECT_FALSE(has(log, pw)) << log;

    // A restart with the same account keeps the cache; a new password clears it.
    ASSERT_TRUE(sb.run("service ddns stop").ok());
    EXPECT_FALSE(sb.run("pidof inadyn").ok());
    // (The provider is out of reach now, so the fresh update cannot refill it.)
    sb.sh("ip -n isp link set eth0 down");
    sb.nvram_set("ddns_passwd_5", "other");
    ASSERT_TRUE(sb.run("service ddns start").ok());
    EXPECT_EQ(sb.nvram_get("ddns_cache"), "");
    sb.run("service ddns stop");
}

TEST(DdnsService, CacheRestoredAndOffIndexStartsNothing)
{
    Sandbox sb;
    sb.nvram_set({{"ddns_enable", "1"},
                  {"ddns_username", "u"},
                  {"ddns_passwd", "p"},
                  {"ddns_hostname", "a.example"},
                  {"ddns_enable_buf", "1"},
                  {"ddns_username_buf", "u"},
                  {"ddns_hostname_buf", "a.example"},
                  {"ddns_wildcard", "0"},
                  {"ddns_wildcard_buf", "0"},
                  {"ddns_cache", "192.0.2.7"},
                  {"ddns_once", "0"},
                  // the level that would log every request's credentials
                  {"ddns_loglevel", "debug"}});
    sb.sh("nvram set ddns_passwd_buf=\"$(ddns_success >/dev/null; nvram get ddns_passwd_buf)\"");
    sb.nvram_set("ddns_cache", "192.0.2.7");
    ASSERT_TRUE(sb.run("service ddns start").ok());
    EXPECT_EQ(sb.read("/tmp/ddns/a.example.cache"), "192.0.2.7");
    EXPECT_EQ(sb.nvram_get("ddns_once"), "1");
    // The first start after boot waits 30 seconds; "debug" falls back to
    // the default level.
    EXPECT_TRUE(has(sb.syslog(), "-l notice -t 30 -C")) << sb.syslog();
    ASSERT_TRUE(sb.run("service ddns stop").ok());
    EXPECT_FALSE(sb.exists("/tmp/ddns/a.example.cache"));
    EXPECT_TRUE(sb.exists("/tmp/ddns/inadyn.conf"));

    sb.nvram_set("ddns_enable", "0");
    ASSERT_TRUE(sb.run("service ddns start").ok());
    ASSERT_TRUE(sb.run("service ddns stop").ok());
    EXPECT_FALSE(sb.exists("/tmp/ddns/inadyn.conf"));
    EXPECT_FALSE(sb.run("pidof inadyn").ok());
}
