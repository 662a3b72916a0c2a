// The management and small daemons in the sandbox: which settings start
// what with which arguments (recording shims for the firmware's own
// daemons), the files the scheduler, the multicast proxy and the forwarder
// get, and the real dropbear and snmpd from Debian running what we
// generate: an SSH login with the stored key, SNMP answers with the stored
// community.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "tavrel_build.h"

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 300; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// Factory defaults of these daemons, a DHCP WAN and a changed web login.
void router(Sandbox &sb, const sandbox::Env &extra = {})
{
    sandbox::Env s;
    for (const nvram_default *d = daemons_defaults; d->name; d++)
        s.push_back({d->name, d->value});
    s.insert(s.end(), {{"wan_proto", "dhcp"},
                       {"wan_ifname", "vlan2"},
                       {"lan_ifname", "br0"},
                       {"sshd_rw", "24576"},
                       {"http_username", "$6$x$changeduser"},
                       {"http_passwd", "$6$x$changedpass"}});
    s.insert(s.end(), extra.begin(), extra.end());
    sb.nvram_set(s);
}

// Permission bits as seen inside (paths may lead through links there).
std::string mode_of(Sandbox &sb, const std::string &inside)
{
    auto r = sb.run("stat -c %a " + inside);
    return r.ok() ? r.out : "missing";
}

} // namespace

TEST(DaemonsServices, WhatEachSettingStarts)
{
    Sandbox sb;
    router(sb);
    struct Case {
        sandbox::Env set;
        const char *service;
        std::vector<std::string> calls;
    };
    const std::string factory_user = TAVREL_FACTORY_USER_HASH, factory_pass = TAVREL_FACTORY_PASSWD_HASH;
    const Case cases[] = {
        {{{"http_enable", "1"}, {"http_lanport", ""}, {"https_enable", "0"}}, "httpd", {"httpd -n"}},
        {{{"http_lanport", "80"}, {"https_enable", "1"}}, "httpd", {"httpd -n -S -p 80 -m 443"}},
        {{{"http_lanport", "0"}, {"https_lanport", "8443 -x"}}, "httpd", {"httpd -n -S -p 80 -m 443"}},
        {{{"http_lanport", "8080"}, {"https_lanport", "443"}}, "httpd", {"httpd -n -S -p 8080 -m 443"}},
        {{{"http_lanport", "80"}}, "httpd", {"httpd -n -S -p 80 -m 443"}},
        {{{"http_enable", "0"}}, "httpd", {"httpd -S -m 443"}},
        {{{"https_enable", "0"}}, "httpd", {}},
        {{{"telnetd_enable", "0"}}, "telnetd", {}},
        {{{"telnetd_enable", "1"}}, "telnetd", {"telnetd"}},
        {{{"http_username", factory_user}, {"http_passwd", factory_pass}}, "telnetd", {}},
        {{{"http_passwd", "$6$x$changedpass"}}, "telnetd", {"telnetd"}},
        {{{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", ""}}, "mactelnetd", {}},
        {{{"mactelnetd_passwd", "pw\nadmin:pw"}}, "mactelnetd", {}},
        {{{"mactelnetd_passwd", "s3cret"}}, "mactelnetd", {"mactelnetd -n"}},
        {{{"mactelnetd_enable", "0"}}, "mactelnetd", {}},
        {{{"upnp_enable", "1"}, {"wan_proto", "disabled"}}, "upnpd", {}},
        {{{"wan_proto", "dhcp"}, {"lan_ipaddr", "192.168.1.1"}}, "upnpd", {"upnpd -f /tmp/upnpd.conf -P /var/run/upnpd.pid"}},
        {{{"upnp_enable", "0"}}, "upnpd", {}},
        {{{"ttraff_enable", "1"}}, "ttraff", {"ttraff"}},
        {{{"wan_proto", "disabled"}}, "ttraff", {}},
        {{{"ttraff_iface", "eth0"}}, "ttraff", {"ttraff"}},
        {{{"ttraff_enable", "0"}}, "ttraff", {}},
        {{{"pmonitor_enable", "0"}}, "process_monitor", {}},
        {{{"pmonitor_enable", "1"}}, "process_monitor", {"process_monitor"}},
        {{{"wol_enable", "0"}}, "wol", {}},
        {{{"wol_enable", "1"}}, "wol", {"wol"}},
        {{{"warn_enabled", "0"}}, "notifier", {}},
        {{{"warn_enabled", "1"}}, "notifier", {"notifier"}},
        {{{"iptqueue_enable", "0"}}, "iptqueue", {}},
        {{{"iptqueue_enable", "1"}}, "iptqueue", {"iptqueue"}},
        {{}, "resetbutton", {"resetbutton"}},
        {{}, "watchdog", {"watchdog"}},
        {{{"cron_enable", "0"}}, "cron", {}},
        {{{"cron_enable", "1"}}, "cron", {"cron"}},
        {{{"wan_proto", "dhcp"}, {"dhcpfwd_enable", "0"}}, "dhcpfwd", {}},
        {{{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}}, "dhcpfwd", {"dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf"}},
        {{{"dhcpfwd_ip", "10.0.0.2 extra"}}, "dhcpfwd", {}},
        {{{"block_multicast", "1"}}, "igmprt", {}},
        {{{"block_multicast", "0"}}, "igmprt", {"igmprt /tmp/igmpproxy.conf"}},
        {{{"wan_proto", "disabled"}}, "igmprt", {}},
    };
    for (const Case &c : cases) {
        if (!c.set.empty())
            sb.nvram_set(c.set);
        sb.clear_calls();
        auto r = sb.run(std::string("service ") + c.service + " start");
        EXPECT_TRUE(r.ok()) << describe(r);
        std::string what = std::string(c.service) + " after " + (c.set.empty() ? "" : c.set[0].first + "=" + c.set[0].second);
        EXPECT_EQ(sb.calls(), c.calls) << what;
    }
    // The forwarder took over from the router's own DHCP server.
    EXPECT_EQ(sb.nvram_get("lan_proto"), "static");
    // No secret in the log: the MAC-telnet password only in its file.
    EXPECT_FALSE(has(sb.syslog(), "s3cret"));
    EXPECT_EQ(mode_of(sb, "/tmp/mactelnetd.users"), "600\n");
    EXPECT_EQ(sb.read("/tmp/mactelnetd.users"), "root:s3cret\n");
}

TEST(DaemonsServices, SchedulerFiles)
{
    Sandbox sb;
    router(sb, {{"reconnect_enable", "1"}, {"reconnect_minutes", "15"}, {"reconnect_hours", "3"},
                {"cron_jobs", "0 1 * * * root /usr/bin/logger nightly\r"}});
    sb.sh("mkdir -p /tmp/mycron.d && printf '5 5 * * * root /bin/true\\n' > /tmp/mycron.d/mine && "
          "printf 'x\\n' > /tmp/mycron.d/.hidden");
    ASSERT_TRUE(sb.run("service cron start").ok());
    EXPECT_EQ(sb.read("/tmp/cron.d/check_ps"), "*/2 * * * * root /sbin/check_ps\n");
    EXPECT_EQ(sb.read("/tmp/cron.d/pppoe_reconnect"), "15 3 * * * root /sbin/service wan_redial start\n");
    EXPECT_EQ(sb.read("/tmp/cron.d/cron_jobs"), "0 1 * * * root /usr/bin/logger nightly\n");
    EXPECT_EQ(sb.read("/tmp/cron.d/mine"), "5 5 * * * root /bin/true\n");
    EXPECT_FALSE(sb.exists("/tmp/cron.d/.hidden"));
    EXPECT_FALSE(sb.exists("/tmp/cron.d/check_schedules"));

    // Jobs switched off lose their files; the cron user is added only once.
    sb.nvram_set({{"reconnect_enable", "0"}, {"cron_jobs", ""}});
    ASSERT_TRUE(sb.run("service cron start").ok());
    EXPECT_FALSE(sb.exists("/tmp/cron.d/pppoe_reconnect"));
    EXPECT_FALSE(sb.exists("/tmp/cron.d/cron_jobs"));
    EXPECT_EQ(sb.sh("grep -c '^crontabs:' /etc/passwd"), "1\n");

    // A time field that would add a job of its own is refused.
    sb.nvram_set({{"reconnect_enable", "1"}, {"reconnect_minutes", "* * * * * root /bin/evil #"}});
    ASSERT_TRUE(sb.run("service cron start").ok());
    EXPECT_FALSE(sb.exists("/tmp/cron.d/pppoe_reconnect"));
    EXPECT_TRUE(has(sb.syslog(), "reconnect_minutes is no cron time field"));
}

TEST(DaemonsServices, MulticastProxyAndForwarderFiles)
{
    Sandbox sb;
    router(sb, {{"block_multicast", "1"}, {"dhcpfwd_enable", "0"}, {"dhcpfwd_ip", "10.0.0.2"},
                {"mdhcpd_count", "1"}, {"mdhcpd", "br2>fwd>100>50>3600"}});
    // Written, but with no interface passing multicast on the proxy stays off.
    ASSERT_TRUE(sb.run("service igmprt start").ok());
    std::string igmp = sb.read("/tmp/igmpproxy.conf");
    EXPECT_TRUE(has(igmp, "quickleave\nphyint vlan2 upstream  ratelimit 0  threshold 1\nphyint br0 disabled\n"))
        << igmp;
    EXPECT_TRUE(has(igmp, "phyint lo disabled\n"));

    // A forwarded extra range turns the forwarder on by itself.
    ASSERT_TRUE(sb.run("service dhcpfwd start").ok());
    std::string fwd = sb.read("/tmp/dhcp-fwd/dhcp-fwd.conf");
    EXPECT_TRUE(has(fwd, "if\tbr2\ttrue\tfalse\ttrue\nif\tvlan2\tfalse\ttrue\ttrue\nname\tbr2\tws-c\n"
                         "server\tip\t10.0.0.2\n"))
        << fwd;
    EXPECT_FALSE(has(fwd, "br0"));
    EXPECT_EQ(mode_of(sb, "/var/run/dhcp-fwd"), "700\n");
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf"});
    EXPECT_EQ(sb.nvram_get("lan_proto"), "static");

    // A forwarder that cannot be configured leaves the router's own DHCP
    // server serving the LAN.
    sb.run("service dhcpfwd stop");
    sb.clear_calls();
    sb.nvram_set({{"lan_proto", "dhcp"}, {"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2 x"}});
    ASSERT_TRUE(sb.run("service dhcpfwd start").ok());
    EXPECT_EQ(sb.nvram_get("lan_proto"), "dhcp");
    EXPECT_TRUE(sb.calls().empty()) << sb.calls().front();
}

TEST(DaemonsServices, WebServerAndUpnpStops)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router(sb, {{"upnp_enable", "1"}});
    // A pid file the stop cannot remove keeps a second web server from starting.
    sb.sh("mkdir -p /var/run/httpd.pid/x");
    ASSERT_TRUE(sb.run("service httpd start").ok());
    EXPECT_TRUE(sb.calls().empty());
    sb.sh("rm -rf /var/run/httpd.pid && touch /var/run/httpd.pid /var/run/upnpd.pid");
    ASSERT_TRUE(sb.run("service httpd stop").ok());
    ASSERT_TRUE(sb.run("service upnpd stop").ok());
    EXPECT_FALSE(sb.exists("/var/run/httpd.pid"));
    EXPECT_FALSE(sb.exists("/var/run/upnpd.pid"));

    // A running UPnP daemon re-reads its settings on the user signal; no
    // second one starts.
    sb.write("/usr/local/bin/upnpd", "#!/bin/sh\ntrap 'echo usr1 >> /tmp/upnpd.sig' USR1\nwhile :; do sleep 0.2; done\n",
             0755);
    sb.spawn("exec /usr/local/bin/upnpd");
    ASSERT_TRUE(eventually([&] { return sb.run("pgrep -x upnpd").ok(); }));
    sb.clear_calls();
    ASSERT_TRUE(sb.run("service upnpd start").ok());
    EXPECT_TRUE(eventually([&] { return sb.read("/tmp/upnpd.sig") == "usr1\n"; }));
    EXPECT_TRUE(sb.calls().empty());
}

TEST(DaemonsServices, DropbearLoginWithStoredKeys)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router(sb, {{"sshd_enable", "1"}, {"sshd_port", "2222"}, {"sshd_passwd_auth", "0"}});
    // Root's home is /tmp/root on the router.
    sb.sh("ip link set lo up && sed -i 's#^root:\\([^:]*\\):0:0:\\([^:]*\\):[^:]*:#root:\\1:0:0:\\2:/tmp/root:#' "
          "/etc/passwd && echo 'router login' > /tmp/loginprompt");
    sb.sh("dropbearkey -t ed25519 -f /root/client > /root/client.out");
    std::string pub = sb.sh("dropbearkey -y -f /root/client | grep '^ssh-ed25519 '");
    pub.pop_back(); // no final newline: the start adds it
    sb.nvram_set("sshd_authorized_keys", "garbage line\n" + pub);

    auto r = sb.run("service sshd start");
    ASSERT_TRUE(r.ok()) << describe(r);
    // A host key was made and kept in the store in OpenSSH format.
    std::string key = sb.nvram_get("sshd_ed25519_host_key");
    EXPECT_TRUE(has(key, "-----BEGIN OPENSSH PRIVATE KEY-----")) << key;
    EXPECT_TRUE(has(sb.nvram_get("sshd_ed25519_pub_key"), "ssh-ed25519 "));
    EXPECT_FALSE(sb.exists("/tmp/tmp_host_key"));
    for (const char *f : {"/tmp/root/.ssh/ssh_host_ed25519_key", "/tmp/root/.ssh/ssh_host_ed25519_key.pub",
                          "/tmp/root/.ssh/authorized_keys"})
        EXPECT_EQ(mode_of(sb, f), "600\n") << f;
    EXPECT_EQ(sb.read("/tmp/root/.ssh/authorized_keys"), pub + "\n");
    EXPECT_TRUE(has(sb.syslog(), "1 line(s) without a public key left out"));
    EXPECT_TRUE(has(sb.syslog(), "dropbear -b /tmp/loginprompt -r /tmp/root/.ssh/ssh_host_ed25519_key -p 2222 -W 24576 -s"));

    auto login = [&] {
        return sb.run("dbclient -y -i /root/client -p 2222 root@127.0.0.1 echo logged-in");
    };
    ASSERT_TRUE(eventually([&] { return login().ok(); }));
    EXPECT_EQ(login().out, "logged-in\n");

    // The next start uses the stored key; a removed key no longer logs in.
    std::string fingerprint = sb.sh("dropbearkey -y -f /tmp/root/.ssh/ssh_host_ed25519_key | grep Fingerprint");
    sb.nvram_set({{"sshd_authorized_keys", ""}, {"sshd_passwd_auth", "1"}, {"sshd_forwarding", "1"}});
    ASSERT_TRUE(sb.run("service sshd start").ok());
    EXPECT_TRUE(has(sb.syslog(), "-p 2222 -W 24576 -a\n"));
    EXPECT_EQ(sb.nvram_get("sshd_ed25519_host_key"), key);
    EXPECT_EQ(sb.sh("dropbearkey -y -f /tmp/root/.ssh/ssh_host_ed25519_key | grep Fingerprint"), fingerprint);
    EXPECT_FALSE(sb.exists("/tmp/root/.ssh/authorized_keys"));
    ASSERT_TRUE(eventually([&] { return sb.run("pidof dropbear").ok(); }));
    EXPECT_FALSE(login().ok());

    // A port and a window that do not parse: the server still runs, on 22
    // with the small window.
    sb.nvram_set({{"sshd_port", "2222 -R"}, {"sshd_rw", "big -R"}});
    ASSERT_TRUE(sb.run("service sshd start").ok());
    EXPECT_TRUE(has(sb.syslog(), "-p 22 -W 24576 -a\n")) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "malformed setting sshd_port ignored")) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "malformed setting sshd_rw ignored")) << sb.syslog();
    EXPECT_TRUE(eventually([&] { return sb.run("pidof dropbear").ok(); }));

    // Back to the factory web login: the running server stops, none starts.
    sb.nvram_set({{"http_username", TAVREL_FACTORY_USER_HASH}, {"http_passwd", TAVREL_FACTORY_PASSWD_HASH}});
    ASSERT_TRUE(sb.run("service sshd start").ok());
    EXPECT_FALSE(sb.run("pidof dropbear").ok());
}

// A key taken out of the settings when the authorized keys cannot be
// written (a write cut short: the file is larger than the room left; here
// a file size limit): the file of the earlier start must not stay.
TEST(DaemonsServices, ARemovedKeyNeverLogsInWhenItsFileCannotBeWritten)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router(sb, {{"sshd_enable", "1"}, {"sshd_port", "2222"}, {"sshd_passwd_auth", "0"}});
    sb.sh("ip link set lo up && sed -i 's#^root:\\([^:]*\\):0:0:\\([^:]*\\):[^:]*:#root:\\1:0:0:\\2:/tmp/root:#' "
          "/etc/passwd && echo 'router login' > /tmp/loginprompt");
    std::string pub[2];
    for (int i = 0; i < 2; i++) {
        std::string k = "/root/client" + std::to_string(i);
        sb.sh("dropbearkey -t ed25519 -f " + k + " > /dev/null");
        pub[i] = sb.sh("dropbearkey -y -f " + k + " | grep '^ssh-ed25519 '");
        pub[i].pop_back();
    }
    auto login = [&](int i) {
        return sb.run("dbclient -y -i /root/client" + std::to_string(i) + " -p 2222 root@127.0.0.1 echo in").ok();
    };
    sb.nvram_set("sshd_authorized_keys", pub[0]);
    ASSERT_TRUE(sb.run("service sshd start").ok());
    ASSERT_TRUE(eventually([&] { return login(0); }));

    // the second key with the first one's line taken out, in a list too
    // long for the 2 KiB the start may write
    std::string keys = pub[1];
    for (int i = 0; i < 30; i++)
        keys += "\n" + pub[1] + " copy" + std::to_string(i);
    sb.nvram_set("sshd_authorized_keys", keys);
    auto r = sb.run("trap '' XFSZ; ulimit -f 4; exec service sshd start");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "cannot write /tmp/root/.ssh/authorized_keys: File too large; no key logs in"))
        << sb.syslog();
    ASSERT_TRUE(eventually([&] { return sb.run("pidof dropbear").ok(); })) << sb.syslog();
    EXPECT_FALSE(login(0));

    ASSERT_TRUE(sb.run("service sshd start").ok());
    EXPECT_TRUE(eventually([&] { return login(1); }));
    EXPECT_FALSE(login(0));
}

TEST(DaemonsServices, SnmpdAnswersWithStoredValues)
{
    Sandbox sb;
    router(sb, {{"snmpd_enable", "1"}, {"snmpd_syslocation", "Rack 4, room 2"}, {"snmpd_rocommunity", "c0mm"},
                {"snmpd_rwcommunity", "bad community"}, {"snmpd_syscontact", "ops\nrwcommunity owned"}});
    sb.sh("ip link set lo up");
    auto r = sb.run("service snmp start");
    ASSERT_TRUE(r.ok()) << describe(r);
    std::string conf = sb.read("/tmp/snmpd.conf");
    EXPECT_EQ(conf, "syslocation Rack 4, room 2\nsysname tavrel\nrocommunity c0mm\nsysservices 9\n"
                    "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
    EXPECT_EQ(mode_of(sb, "/tmp/snmpd.conf"), "600\n");

    auto get = [&](const std::string &community) {
        return sb.run("snmpget -v2c -Ovq -t 1 -r 0 -c " + community + " 127.0.0.1 .1.3.6.1.2.1.1.6.0");
    };
    ASSERT_TRUE(eventually([&] { return get("c0mm").ok(); }));
    EXPECT_EQ(get("c0mm").out, "\"Rack 4, room 2\"\n");
    EXPECT_FALSE(get("owned").ok());

    // A second start reloads the running agent instead of starting another.
    std::string pid = sb.sh("pidof snmpd");
    sb.nvram_set("snmpd_syslocation", "Rack 5");
    ASSERT_TRUE(sb.run("service snmp start").ok());
    EXPECT_EQ(sb.sh("pidof snmpd"), pid);
    EXPECT_TRUE(eventually([&] { return get("c0mm").out == "\"Rack 5\"\n"; }));

    sb.nvram_set("snmpd_enable", "0");
    ASSERT_TRUE(sb.run("service snmp start").ok());
    EXPECT_FALSE(sb.run("pidof snmpd").ok());
}
