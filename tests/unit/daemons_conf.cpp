// The files the management and small daemons get, built in-process from a
// private settings store: the lines each combination of settings gives, and
// hostile values that must never add a line, a field or a directive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "daemons.h"
#include "nvram.h"
#include "tavrel_build.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

PrivateStore g_store("daemons_unit");
const std::string &g_root = g_store.root;

using Settings = std::vector<std::pair<const char *, const char *>>;

// Gives a test a known start: the store is emptied, filled from the defaults table, set to a DHCP
// WAN on vlan2 with LAN br0, and only then overlaid with extra, so a later pair wins over an
// earlier one. Each call wipes what earlier loads and nvram_set calls left.
void load(const Settings &extra)
{
    nvram_clear();
    for (const nvram_default *d = daemons_defaults; d->name; d++)
        nvram_set(d->name, d->value);
    nvram_set("lan_ifname", "br0");
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
}

int count_lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

const char kKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEK5+/OmfoNMqvBkQ/g2eEBB5sO+5HuOr37SIjX9CD34 admin@pc";

} // namespace

TEST(DaemonsConf, FactoryDefaultsKeepRemoteShellsAndServicesOff)
{
    load({});
    for (const char *key : {"telnetd_enable", "mactelnetd_enable", "snmpd_enable", "upnp_enable", "https_enable"})
        EXPECT_STREQ(nvram_safe_get(key), "0") << key;
    // With an empty password mactelnetd_users_text gives no user line either.
    EXPECT_STREQ(nvram_safe_get("mactelnetd_passwd"), "");
    EXPECT_STREQ(nvram_safe_get("sshd_authorized_keys"), "");
}

TEST(DaemonsConf, WriteSettingToFileAddsNewlineAndKeepsItPrivate)
{
    // k1 gains the missing newline, k2 is not given a second one; both go to the same path, so the
    // second write also has to replace the first.
    load({{"k1", "line"}, {"k2", "ends\n"}});
    std::string path = g_root + "/f";
    struct {
        const char *key, *want;
    } cases[] = {{"k1", "line\n"}, {"k2", "ends\n"}};
    for (const auto &c : cases) {
        ASSERT_EQ(write_setting_to_file(c.key, path.c_str()), 0);
        std::string text;
        read_file(path.c_str(), text);
        EXPECT_EQ(text, c.want);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(write_setting_to_file("unset_key", path.c_str()), -1);
    EXPECT_EQ(write_setting_to_file("k1", (g_root + "/no/such/dir/f").c_str()), -1);
}

// The remote shells log in as root by password: the factory password holds
// them back whatever the web user name.
TEST(DaemonsConf, FactoryCredentialsFollowThePassword)
{
    load({});
    nvram_set("http_username", TAVREL_FACTORY_USER_HASH);
    nvram_set("http_passwd", TAVREL_FACTORY_PASSWD_HASH);
    EXPECT_TRUE(factory_credentials());
    nvram_set("http_passwd", "$6$salt$changed");
    EXPECT_FALSE(factory_credentials());
    nvram_set("http_username", "$6$salt$other");
    nvram_set("http_passwd", TAVREL_FACTORY_PASSWD_HASH);
    EXPECT_TRUE(factory_credentials());
}

TEST(DaemonsConf, AuthorizedKeysKeepKeyLinesOnly)
{
    // Starts at -1 to show that the call sets the count and does not leave it alone.
    int dropped = -1;
    // Of the seven lines, the options without a key and the plain words are dropped and counted.
    // The blank line vanishes uncounted, the # line stays, the carriage return goes and the last
    // key gains a newline.
    std::string in = std::string(kKey) + "\r\n" + "# laptop\n" + "\n" +
                     "no-port-forwarding,command=\"uptime\" " + kKey + "\n" + "environment=\"X=1\"\n" +
                     "just some words\n" + kKey; // no final newline
    std::string out = authorized_keys_text(in.c_str(), &dropped);
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(out, std::string(kKey) + "\n# laptop\nno-port-forwarding,command=\"uptime\" " + kKey + "\n" + kKey +
                       "\n");
    EXPECT_EQ(authorized_keys_text("", &dropped), "");
    EXPECT_EQ(dropped, 0);
}

TEST(DaemonsConf, MactelnetUsersRefuseLineBreaks)
{
    // A colon in the password is kept as it is, while a line break would start a second user such
    // as admin:x.
    EXPECT_EQ(mactelnetd_users_text("s3cr:t"), "root:s3cr:t\n");
    for (const char *bad : {"", "pw\nadmin:x", "pw\r", "pw\x01"})
        EXPECT_EQ(mactelnetd_users_text(bad), "") << bad;
}

// One character over the longest accepted text. Defined out here so the c_str pointers in the
// table stay valid.
const std::string kLong256(256, 'a');

TEST(DaemonsConf, SnmpdConfLinesAndHostileValues)
{
    // The longest text snmpd takes is written.
    load({{"snmpd_syslocation", std::string(255, 'l').c_str()}});
    EXPECT_NE(snmpd_conf_text().find("syslocation " + std::string(255, 'l') + "\n"), std::string::npos);

    load({{"snmpd_syslocation", "Rack 4, room 2"}, {"snmpd_syscontact", ""}, {"snmpd_rwcommunity", "w0rk"}});
    // The empty contact gives no line; sysname and rocommunity were not set here and come from the
    // defaults.
    EXPECT_EQ(snmpd_conf_text(), "syslocation Rack 4, room 2\nsysname tavrel\nrocommunity public\n"
                                 "rwcommunity w0rk\nsysservices 9\n"
                                 "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");

    // Each hostile value leaves its own line out and nothing else changes.
    struct {
        const char *key, *value, *directive;
    } cases[] = {
        {"snmpd_syslocation", "x\nrwcommunity owned", "syslocation"},
        {"snmpd_sysname", "x\rextend sh /bin/sh", "sysname"},
        {"snmpd_rocommunity", "public 0.0.0.0/0", "rocommunity"},
        {"snmpd_rocommunity", "-V all", "rocommunity"},
        {"snmpd_rwcommunity", "\"quoted\"", "rwcommunity"},
        {"snmpd_rwcommunity", "a#b", "rwcommunity"},
        {"snmpd_syslocation", "   ", "syslocation"},
        {"snmpd_syscontact", " ", "syscontact"},
        {"snmpd_sysname", kLong256.c_str(), "sysname"},
        {"snmpd_rocommunity", kLong256.c_str(), "rocommunity"},
    };
    for (const auto &c : cases) {
        // The hostile pair comes second, so for snmpd_rwcommunity it overwrites w0rk and no
        // rwcommunity line is left to find.
        load({{"snmpd_rwcommunity", "w0rk"}, {c.key, c.value}});
        std::string text = snmpd_conf_text();
        EXPECT_EQ(text.find(std::string(c.directive) + " "), std::string::npos) << c.value;
        EXPECT_EQ(text.find("owned"), std::string::npos);
        EXPECT_EQ(text.find("extend"), std::string::npos);
        EXPECT_NE(text.find("sysservices 9\n"), std::string::npos);
    }
}

TEST(DaemonsConf, CronJobLines)
{
    load({{"reconnect_enable", "1"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "4"}});
    EXPECT_EQ(cron_reconnect_text(), "30 4 * * * root /sbin/service wan_redial start\n");
    load({{"reconnect_enable", "0"}, {"reconnect_minutes", "30"}});
    EXPECT_EQ(cron_reconnect_text(), "");

    // The schedule needs schedule_hour_time 2 besides its enable flag; with 1 below the same times
    // give no job.
    load({{"schedule_enable", "1"}, {"schedule_hour_time", "2"}, {"schedule_minutes", "5"},
          {"schedule_hours", "3"}, {"schedule_weekdays", "1-5"}});
    EXPECT_EQ(cron_schedule_text(), "5 3 * * 1-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n");
    nvram_set("schedule_hour_time", "1");
    EXPECT_EQ(cron_schedule_text(), "");

    load({{"pppoeserver_enabled", "1"}, {"pptpd_enable", "1"}});
    // Minute 1 of hours 0 and 12, one copy line for each enabled server; the argument 0 below
    // gives no lines though both are enabled.
    EXPECT_EQ(cron_peer_backup_text(1), "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n"
                                        "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n");
    EXPECT_EQ(cron_peer_backup_text(0), "");
}

TEST(DaemonsConf, CronTimeFieldsNeverAddAJob)
{
    for (const char *good : {"0", "*/5", "1,15,30", "1-5", "mon-fri"})
        EXPECT_TRUE(valid_cron_field(good)) << good;
    // A space would push the rest into the next fields and on into the command, a newline would
    // start a job of its own, and shell characters have no place in a time.
    for (const char *bad : {"", "1 * * * * root /bin/evil #", "5\n* * * * * root id", "0;id", "$(id)"})
        EXPECT_FALSE(valid_cron_field(bad)) << bad;
    // One bad field drops the whole job; the good hour is not run with a default minute.
    load({{"reconnect_enable", "1"}, {"reconnect_minutes", "0 * * * * root /bin/evil #"}, {"reconnect_hours", "4"}});
    EXPECT_EQ(cron_reconnect_text(), "");
}

TEST(DaemonsConf, HotspotKeepAliveIsOneSafeCronLine)
{
    load({{"hotss_enable", "1"}, {"wl0_hwaddr", "00:11:22:aa:bb:cc"}, {"hotss_operatorid", "op'1;reboot"},
          {"hotss_locationid", "loc 7"}, {"os_date", "Dec 22 2026"}});
    // 61 is past the last cron minute and comes out as 1.
    std::string line = cron_hotspot_text(61, " 15:01:26 up 2 days,  3:04");
    // Values are percent-encoded, so the quote in op'1 cannot end the shell's quoting. Each
    // percent sign then gets a backslash because cron reads a bare one as a newline: the quote
    // becomes %27 and then \%27. In the MAC and the date, colons and spaces turn into dashes
    // instead.
    EXPECT_EQ(line, "1 * * * * root /usr/bin/wget "
                    "'http://hotspot.tavrel.net/up.php?mac=00-11-22-aa-bb-cc&nasid=op\\%271\\%3Breboot_loc\\%207"
                    "&os_date=Dec-22-2026&install=2&uptime=\\%2015\\%3A01\\%3A26\\%20up\\%202\\%20days\\%2C\\%20\\%203"
                    "\\%3A04' -O /tmp/lastup.html\n");
    EXPECT_EQ(count_lines(line), 1);
    nvram_set("hotss_enable", "0");
    EXPECT_EQ(cron_hotspot_text(1, "x"), "");
}

TEST(DaemonsConf, IgmpProxyInterfaces)
{
    int down = -1;
    // Multicast blocked on the LAN and no other interface passing it on.
    load({{"block_multicast", "1"}});
    // The list names br0 and vlan2 too, but they already have their lines, so it adds only lo and
    // eth1. No downstream line means a count of 0.
    EXPECT_EQ(igmprt_conf_text("vlan2", "lo br0 vlan2 eth1", &down),
              "quickleave\nphyint vlan2 upstream  ratelimit 0  threshold 1\n"
              "phyint br0 disabled\nphyint br0:0 disabled\nphyint lo disabled\nphyint eth1 disabled\n"
              "phyint lo disabled\n");
    EXPECT_EQ(down, 0);

    // LAN open, an unbridged interface with multicast on, one without.
    load({{"block_multicast", "0"}, {"eth1_bridged", "0"}, {"eth1_multicast", "1"}, {"eth2_multicast", "1"}});
    // eth2 has multicast set but no eth2_bridged of 0, so it is disabled; br0 and eth1 make the
    // count 2.
    EXPECT_EQ(igmprt_conf_text("vlan2", "br0 vlan2 eth1 eth2", &down),
              "quickleave\nphyint vlan2 upstream  ratelimit 0  threshold 1\n"
              "phyint br0 downstream  ratelimit 0  threshold 1\n"
              "phyint eth1 downstream  ratelimit 0  threshold 1\nphyint eth2 disabled\nphyint lo disabled\n");
    EXPECT_EQ(down, 2);

    // IPTV side link: upstream on the TV interface, the WAN disabled.
    load({{"block_multicast", "0"}, {"wan_proto", "pptp"}, {"tvnicfrom", "vlan7"}});
    EXPECT_EQ(igmprt_conf_text("ppp0", "br0 ppp0 vlan7", &down),
              "quickleave\nphyint vlan7 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
              "phyint ppp0 disabled\nphyint br0 downstream  ratelimit 0  threshold 1\nphyint lo disabled\n");
    // The same over the BNG PPPoE of a VDSL line: plain upstream on the WAN.
    load({{"block_multicast", "0"}, {"wan_proto", "pppoe"}, {"dtag_vlan8", "1"}, {"wan_vdsl", "1"},
          {"dtag_bng", "1"}, {"tvnicfrom", "vlan8"}});
    // rfind with position 0 matches at the start only, so this checks the first two lines and
    // ignores the rest. tvnicfrom is set, yet does not pick the upstream here.
    EXPECT_EQ(igmprt_conf_text("ppp0", "", &down).rfind("quickleave\nphyint ppp0 upstream  ratelimit 0  threshold 1\n", 0),
              0u);

    load({{"lan_ifname", "br0\nphyint eth0 upstream"}});
    // A newline in the LAN name would add a phyint line, so no text is given at all.
    EXPECT_EQ(igmprt_conf_text("vlan2", "", &down), "");
}

TEST(DaemonsConf, DhcpForwarderFile)
{
    const std::string head = "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
                             "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
                             "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";
    load({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}});
    // The first flag is true on the side of the clients, the second on the side of the server, and
    // the name line goes with client interfaces.
    EXPECT_EQ(dhcpfwd_conf_text(), head + "if\tbr0\ttrue\tfalse\ttrue\nif\tvlan2\tfalse\ttrue\ttrue\n"
                                          "name\tbr0\tws-c\nserver\tip\t10.0.0.2\n");

    // A forwarded extra range alone: its interface is the client side, the
    // LAN is not listed; PPP protocols forward over ppp0.
    load({{"dhcpfwd_enable", "0"}, {"dhcpfwd_ip", "10.0.0.2"}, {"wan_proto", "l2tp"}, {"mdhcpd_count", "2"},
          {"mdhcpd", "br1>On>100>50>3600 br2>fwd>100>50>3600"}});
    // Ranges are split at spaces and their fields at >. Only br2 has fwd in the second field; br1
    // has On and gets no line, and the text is written although dhcpfwd_enable is 0.
    EXPECT_EQ(dhcpfwd_conf_text(), head + "if\tbr2\ttrue\tfalse\ttrue\nif\tppp0\tfalse\ttrue\ttrue\n"
                                          "name\tbr2\tws-c\nserver\tip\t10.0.0.2\n");

    // A range whose interface cannot be named is left out alone.
    load({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}, {"mdhcpd_count", "2"},
          {"mdhcpd", "br1\ttrue>fwd>100>50>3600 br2>fwd>100>50>3600"}});
    // The tab in the first range's name would add a field to its if line. br2 and the LAN still
    // get theirs.
    EXPECT_EQ(dhcpfwd_conf_text(), head + "if\tbr0\ttrue\tfalse\ttrue\nif\tbr2\ttrue\tfalse\ttrue\n"
                                          "if\tvlan2\tfalse\ttrue\ttrue\nname\tbr0\tws-c\nname\tbr2\tws-c\n"
                                          "server\tip\t10.0.0.2\n");

    load({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}, {"dhcpfwd_ifname", "eth9"}});
    EXPECT_NE(dhcpfwd_conf_text().find("if\teth9\tfalse\ttrue\ttrue\n"), std::string::npos);

    for (const Settings &bad : std::vector<Settings>{{{"dhcpfwd_ip", ""}},
                                                     {{"dhcpfwd_ip", "10.0.0.2\nserver\tip\t6.6.6.6"}},
                                                     {{"dhcpfwd_ifname", "eth0\tfalse"}}}) {
        // A valid setup first, then one bad value on top: unlike a bad range, a bad server address
        // or server interface leaves no text at all.
        load({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}});
        for (const auto &kv : bad)
            nvram_set(kv.first, kv.second);
        EXPECT_EQ(dhcpfwd_conf_text(), "");
    }
}

// The daemons and the packet filter read their ports through these: a port
// that does not parse gives the default, and "0" asks for it on the web ports.
TEST(DaemonsConf, ListenPorts)
{
    // The whole value must be a number from 1 to 65535: 2222 -R gives 22 and not 2222, and 65536
    // is one too many.
    struct {
        const char *key, *value;
        int (*get)(void);
        int want;
    } cases[] = {
        {"sshd_port", "2222", sshd_listen_port, 2222},  {"sshd_port", "2222 -R", sshd_listen_port, 22},
        {"sshd_port", "22x", sshd_listen_port, 22},     {"sshd_port", "", sshd_listen_port, 22},
        {"sshd_port", "0", sshd_listen_port, 22},       {"sshd_port", "65536", sshd_listen_port, 22},
        {"http_lanport", "8080", http_listen_port, 8080}, {"http_lanport", "0", http_listen_port, 80},
        {"http_lanport", "-p", http_listen_port, 80},   {"https_lanport", "0", https_listen_port, 443},
        {"https_lanport", "8443", https_listen_port, 8443},
    };
    for (const auto &c : cases) {
        load({{c.key, c.value}});
        EXPECT_EQ(c.get(), c.want) << c.key << "=" << c.value;
    }
}
