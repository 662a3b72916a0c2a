// Root's files at fixed names in /tmp, where any user may create entries:
// links planted at every such name (and directories planted in place of
// root's own) change nothing outside them while the services that write
// those files run.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemons.h"

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const char kVictim[] = "/etc/victim";
const char kEvil[] = "/etc/evil";

// Factory defaults of the management daemons, a changed web login and the
// services switched on whose files these are.
void router(Sandbox &sb)
{
    sandbox::Env s;
    for (const nvram_default *d = daemons_defaults; d->name; d++)
        s.push_back({d->name, d->value});
    s.insert(s.end(), {{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"},
                       {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"lan_proto", "dhcp"},
                       {"dnsmasq_enable", "1"}, {"router_name", "gw"}, {"http_username", "$6$x$changeduser"},
                       {"http_passwd", "$6$x$changedpass"}, {"sshd_enable", "1"}, {"snmpd_enable", "1"},
                       {"mactelnetd_enable", "1"}, {"mactelnetd_passwd", "pw"}, {"cron_enable", "1"}});
    sb.nvram_set(s);
}

} // namespace

TEST(PlantedLinks, FixedNamesInTmpChangeNothingOutside)
{
    Sandbox sb;
    router(sb);
    sb.sh(std::string("printf untouched > ") + kVictim + " && mkdir -p " + kEvil);
    const char *const links[] = {"/tmp/hosts",        "/tmp/.ipt",          "/tmp/.ipt.err",
                                 "/tmp/.ipt.good",    "/tmp/.rule",         "/tmp/.fw_lock",
                                 "/tmp/dnsmasq.conf", "/tmp/snmpd.conf",    "/tmp/mactelnetd.users",
                                 "/tmp/tmp_host_key", "/tmp/.dropbearkey.out"};
    for (const char *l : links)
        sb.sh(std::string("ln -sfn ") + kVictim + " " + l);
    // In place of root's own directories: links to another one, and a
    // user's job directory whose job is a link to a file of root's.
    sb.sh(std::string("ln -sfn ") + kEvil + " /tmp/root && ln -sfn " + kEvil + " /tmp/cron.d");
    sb.sh(std::string("mkdir -p /tmp/mycron.d && ln -s ") + kVictim + " /tmp/mycron.d/job");

    for (const char *service : {"mkfiles", "firewall", "dnsmasq", "sshd", "snmp", "mactelnetd", "cron"}) {
        auto r = sb.run(std::string("service ") + service + " start");
        EXPECT_EQ(sb.read(kVictim), "untouched") << "after " << service << "\n" << describe(r);
        EXPECT_EQ(sb.sh(std::string("ls -A ") + kEvil), "") << "after " << service;
    }
    sb.sh("service firewall stop");
    EXPECT_EQ(sb.read(kVictim), "untouched");

    // The planted directories were refused with a reason; nothing was
    // written through them.
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "/tmp/root/.ssh is not root's own directory: not started")) << log;
    EXPECT_TRUE(has(log, "/tmp/cron.d is not root's own directory: not started")) << log;

    // With root's own directories in place, a job that is a link is not
    // copied, and a job directory of another user is not read.
    sb.sh("rm /tmp/root /tmp/cron.d && service mkfiles start");
    sb.sh("printf '* * * * * root true\\n' > /tmp/mycron.d/real");
    sb.sh("service cron start");
    EXPECT_TRUE(sb.exists("/tmp/cron.d/real"));
    EXPECT_FALSE(sb.exists("/tmp/cron.d/job"));
    EXPECT_EQ(sb.read(kVictim), "untouched");
    if (!Sandbox::full_id_map())
        return; // no other user to give the directory to
    sb.sh("chown 1000 /tmp/mycron.d && rm /tmp/cron.d/real && service cron start");
    EXPECT_FALSE(sb.exists("/tmp/cron.d/real"));
    EXPECT_TRUE(has(sb.syslog(), "/tmp/mycron.d is not root's own directory: its jobs left out"));
}
