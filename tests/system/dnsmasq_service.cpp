// The DNS and DHCP server with the real dnsmasq in the sandbox: LAN hosts in
// their own network namespaces get addresses from the pool or their static
// lease with udhcpc, resolve the router's names, and the stop routine cleans
// up after a running daemon only.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

#include "defaults.h"
#include "services.h"

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// udhcpc's event script for the LAN hosts: applies the lease and notes it.
const char *const kUdhcpcScript = "#!/bin/sh\n"
                                  "case \"$1\" in\n"
                                  "bound|renew)\n"
                                  "  ip addr flush dev \"$interface\"\n"
                                  "  ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                                  "  printf '%s\\n' \"$ip\" > \"/tmp/lease.$HOSTNS\"\n"
                                  "  printf '%s\\n' \"$dns\" > \"/tmp/dns.$HOSTNS\"\n"
                                  "  ;;\n"
                                  "esac\n"
                                  "exit 0\n";

// The server's factory defaults and the LAN as the LAN bring-up leaves it:
// br0 192.168.1.1/24 with the port vlan1.
void router_with_lan(Sandbox &sb, const sandbox::Env &extra = {})
{
    sandbox::Env s;
    for (const nvram_default *d = dnsmasq_defaults; d->name; d++)
        s.push_back({d->name, d->value});
    s.insert(s.end(), {{"dhcpfwd_enable", "0"},
                       {"lan_ifname", "br0"},
                       {"lan_ipaddr", "192.168.1.1"},
                       {"lan_netmask", "255.255.255.0"},
                       {"wan_proto", "disabled"},
                       {"router_name", "tavrel-gw"},
                       {"lan_domain", "lan"}});
    s.insert(s.end(), extra.begin(), extra.end());
    sb.nvram_set(s);
    sb.sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up");
    sb.write("/root/udhcpc.sh", kUdhcpcScript, 0755);
}

// A LAN host: namespace ns behind vlanN on br0, with the given MAC.
void lan_host(Sandbox &sb, const std::string &ns, const std::string &port, const std::string &mac)
{
    sb.add_netns(ns);
    sb.veth(port, ns, "eth0");
    sb.sh("ip link set " + port + " master br0");
    EXPECT_TRUE(sb.run_in(ns, "ip link set eth0 down && ip link set eth0 address " + mac + " && ip link set eth0 up")
                    .ok());
}

sandbox::Result dhcp(Sandbox &sb, const std::string &ns, const std::string &extra = "")
{
    return sb.run_in(ns, "udhcpc -i eth0 -n -q -f -t 5 -T 1 -s /root/udhcpc.sh " + extra, {{"HOSTNS", ns}});
}

} // namespace

TEST(DnsmasqService, ServesPoolAndStaticLeaseAndTheRoutersNames)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    // The LAN from its factory settings, brought up by the LAN code (which
    // also writes the host table); lan1 on its port vlan1, lan2 on a second
    // port added to the bridge.
    sandbox::Env lan;
    for (const nvram_default *d = lan_defaults; d->name; d++)
        lan.push_back({d->name, d->value});
    for (const nvram_default *d = dnsmasq_defaults; d->name; d++)
        lan.push_back({d->name, d->value});
    lan.insert(lan.end(), {{"dhcpfwd_enable", "0"},
                           {"router_name", "tavrel-gw"},
                           {"lan_domain", "lan"},
                           {"static_leasenum", "1"},
                           {"static_leases", "02:00:00:00:00:20=printer=192.168.1.20="}});
    sb.nvram_set(lan);
    sb.write("/root/udhcpc.sh", kUdhcpcScript, 0755);
    sb.add_netns("lan1");
    sb.veth("vlan1", "lan1", "eth0");
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    auto r = sb.run("service lan start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_TRUE(sb.run_in("lan1", "ip link set eth0 down && ip link set eth0 address 02:00:00:00:00:20 && "
                                  "ip link set eth0 up")
                    .ok());
    lan_host(sb, "lan2", "vlan3", "02:00:00:00:00:31");

    r = sb.run("service dnsmasq start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.read("/tmp/dnsmasq.conf") << sb.syslog();
    EXPECT_TRUE(sb.run("dnsmasq --test -C /tmp/dnsmasq.conf").ok());
    EXPECT_EQ(sb.sh("stat -c %a /etc/lease_update.sh"), "700\n");
    EXPECT_TRUE(sb.exists("/tmp/resolv.dnsmasq"));
    std::string hosts = sb.read("/tmp/hosts");
    EXPECT_TRUE(has(hosts, "192.168.1.1\ttavrel-gw\n")) << hosts;
    EXPECT_TRUE(has(hosts, "192.168.1.1\ttavrel-gw.lan\n")) << hosts;
    EXPECT_TRUE(has(hosts, "192.168.1.20\tprinter.lan\n")) << hosts;

    r = dhcp(sb, "lan1");
    ASSERT_TRUE(r.ok()) << describe(r) << sb.syslog();
    EXPECT_EQ(sb.read("/tmp/lease.lan1"), "192.168.1.20\n");
    EXPECT_EQ(sb.read("/tmp/dns.lan1"), "192.168.1.1\n");

    r = dhcp(sb, "lan2");
    ASSERT_TRUE(r.ok()) << describe(r);
    std::string ip = sb.read("/tmp/lease.lan2");
    ASSERT_EQ(ip.rfind("192.168.1.", 0), 0u) << ip;
    int last = std::stoi(ip.substr(10));
    EXPECT_GE(last, 100);
    EXPECT_LE(last, 149);

    for (const char *name : {"tavrel-gw", "tavrel-gw.lan"}) {
        r = sb.run_in("lan2", std::string("busybox nslookup -type=a ") + name + " 192.168.1.1");
        EXPECT_TRUE(r.ok() && has(r.out, "Address: 192.168.1.1\n")) << name << "\n" << describe(r);
    }
    r = sb.run_in("lan2", "busybox nslookup -type=a printer.lan 192.168.1.1");
    EXPECT_TRUE(r.ok() && has(r.out, "Address: 192.168.1.20\n")) << describe(r);
    // A special-use name is answered here, never asked upstream.
    r = sb.run_in("lan2", "busybox nslookup -type=a localhost 192.168.1.1");
    EXPECT_TRUE(r.ok() && has(r.out, "Address: 127.0.0.1\n")) << describe(r);

    r = sb.run("service dnsmasq stop");
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_FALSE(sb.run("pidof dnsmasq").ok());
    EXPECT_FALSE(sb.exists("/tmp/resolv.dnsmasq"));

    // Stopping a daemon that does not run leaves the resolver file alone.
    sb.write("/tmp/resolv.dnsmasq", "nameserver 192.0.2.53\n");
    sb.sh("service dnsmasq stop");
    EXPECT_TRUE(sb.exists("/tmp/resolv.dnsmasq"));
}

TEST(DnsmasqService, DhcpLanTurnsTheServerOnAndStaticLanStopsIt)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"dnsmasq_enable", "0"}});
    sb.sh("service dnsmasq start");
    EXPECT_EQ(sb.nvram_get("dnsmasq_enable"), "1");
    EXPECT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.syslog();

    sb.nvram_set({{"dnsmasq_enable", "0"}, {"lan_proto", "static"}});
    sb.sh("rm -f /tmp/dnsmasq.conf");
    sb.sh("service dnsmasq start");
    EXPECT_FALSE(sb.run("pidof dnsmasq").ok());
    EXPECT_FALSE(sb.exists("/tmp/dnsmasq.conf"));
    EXPECT_FALSE(sb.exists("/tmp/resolv.dnsmasq"));
}

TEST(DnsmasqService, RestartAppletAndClearResolv)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb);
    sb.sh("service dnsmasq start");
    std::string first = sb.sh("pidof dnsmasq");
    auto r = sb.run("restart_dns");
    EXPECT_TRUE(r.ok()) << describe(r);
    std::string second = sb.sh("pidof dnsmasq");
    EXPECT_NE(first, second);

    sb.write("/tmp/resolv.conf", "nameserver 192.0.2.53\n");
    sb.sh("service dns_clear_resolv start");
    EXPECT_FALSE(sb.run("pidof dnsmasq").ok());
    EXPECT_EQ(sb.read("/tmp/resolv.conf"), " ");
}

// Leases kept in the settings store by /etc/lease_update.sh, with a client
// that sends a hostile host name.
TEST(DnsmasqService, LeaseScriptStoresLeasesOfHostileClients)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"dhcpd_usenvram", "1"}});
    lan_host(sb, "lan1", "vlan1", "02:00:00:00:00:41");
    sb.sh("service dnsmasq start");
    ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.syslog();
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "dhcp-script=/etc/lease_update.sh\n"));

    auto r = dhcp(sb, "lan1", "-x 'hostname:$(touch /tmp/pwned)' ");
    ASSERT_TRUE(r.ok()) << describe(r);
    std::string ip = sb.read("/tmp/lease.lan1");
    ASSERT_FALSE(ip.empty());
    ip.pop_back();
    // The daemon runs the script in the background: wait for its store write.
    sb.run("for i in $(seq 50); do nvram get dnsmasq_lease_" + ip + " | grep -q . && break; sleep 0.1; done");
    std::string lease = sb.nvram_get("dnsmasq_lease_" + ip);
    EXPECT_TRUE(has(lease, " 02:00:00:00:00:41 " + ip + " ")) << lease;
    EXPECT_FALSE(sb.exists("/tmp/pwned"));
    EXPECT_FALSE(has(sb.read("/tmp/hosts"), "touch"));

    // Restarted, the daemon takes its leases from the store: move this
    // client's lease to another address there, and it is offered that one.
    sb.nvram_unset("dnsmasq_lease_" + ip);
    sb.nvram_set("dnsmasq_lease_192.168.1.140", "0 02:00:00:00:00:41 192.168.1.140 * *");
    sb.sh("service dnsmasq restart");
    sb.sh("ip -n lan1 addr flush dev eth0");
    r = dhcp(sb, "lan1");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/lease.lan1"), "192.168.1.140\n") << sb.syslog();
}

// Hostile settings leave a file the real daemon accepts and runs with.
TEST(DnsmasqService, HostileSettingsStillGiveARunningDaemon)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"dhcp_lease", "1440\nserver=6.6.6.6"},
                         {"wan_domain", "lan\naddress=/example.com/6.6.6.6"},
                         {"static_leasenum", "2"},
                         {"static_leases", "02:00:00:00:00:20=pc,6.6.6.6=192.168.1.20= "
                                           "02:00:00:00:00:21=pc2=192.168.1.21="}});
    auto r = sb.run("service dnsmasq start");
    EXPECT_TRUE(r.ok()) << describe(r);
    std::string conf = sb.read("/tmp/dnsmasq.conf");
    EXPECT_FALSE(has(conf, "6.6.6.6")) << conf;
    EXPECT_TRUE(has(conf, "dhcp-host=02:00:00:00:00:21,pc2,192.168.1.21,infinite\n")) << conf;
    EXPECT_TRUE(sb.run("pidof dnsmasq").ok()) << conf << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "dhcp_lease left out")) << sb.syslog();
}

// The user's raw options are the one text of the file nothing checks:
// options dnsmasq refuses, in its check or as it starts, are left out with a
// line naming the setting, and the LAN keeps its server; options it takes
// stay in.
TEST(DnsmasqService, RejectedRawOptionsAreLeftOut)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    const char *refused = "dnsmasq rejects the file with dnsmasq_options: left out";
    const char *failed = "dnsmasq does not start with dnsmasq_options: left out";
    struct Row {
        const char *options;
        const char *logged; // nullptr: kept
    } rows[] = {
        {"x\ninjected=1\nserver=6.6.6.6", refused},
        {"$(touch /tmp/pwned)", refused},
        {"log-facility=/nonexistent/dnsmasq.log", failed},
        {"bind-interfaces\nlisten-address=10.9.9.9", failed},
        {"log-queries\nlocal-ttl=60", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        Sandbox sb;
        router_with_lan(sb, {{"dnsmasq_options", row.options}});
        auto r = sb.run("service dnsmasq start");
        EXPECT_TRUE(r.ok()) << describe(r);
        std::string conf = sb.read("/tmp/dnsmasq.conf");
        EXPECT_EQ(has(conf, row.options), !row.logged) << conf;
        EXPECT_TRUE(sb.run("dnsmasq --test -C /tmp/dnsmasq.conf").ok()) << conf;
        EXPECT_TRUE(sb.run("pidof dnsmasq").ok()) << conf << sb.syslog();
        std::string log = sb.syslog();
        EXPECT_EQ(has(log, refused), row.logged == refused) << log;
        EXPECT_EQ(has(log, failed), row.logged == failed) << log;
        EXPECT_FALSE(sb.exists("/tmp/pwned"));
    }
}

// A cache larger than the memory the daemon may take (a router's is a few
// tens of megabytes) stops it as it starts: the LAN is served with the
// default cache, and the log names the setting.
TEST(DnsmasqService, CacheTooLargeForTheMemoryFallsBackToTheDefault)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"dnsmasq_cachesize", "1000000"}});
    // The router's memory, for the daemon alone (a sanitizer build of our
    // own program could not even start under it).
    sb.write("/usr/local/sbin/dnsmasq", "#!/bin/sh\nulimit -v 65536\nexec /usr/sbin/dnsmasq \"$@\"\n", 0755);
    auto r = sb.run("service dnsmasq start");
    EXPECT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.syslog();
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "\ncache-size=1500\n"));
    EXPECT_TRUE(has(sb.syslog(), "dnsmasq does not start with dnsmasq_cachesize: 1500 used")) << sb.syslog();
}

TEST(DnsmasqService, LeaseFileLocationAndUnwritableConfiguration)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"dhcpd_usejffs", "1"}});
    // Without the flash file system mounted the leases stay in /tmp.
    sb.sh("service dnsmasq start");
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "dhcp-leasefile=/tmp/dnsmasq.leases\n"));
    sb.sh("service dnsmasq stop");
    sb.sh("mkdir -p /jffs && mount -t tmpfs jffs /jffs");
    sb.sh("service dnsmasq start");
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "dhcp-leasefile=/jffs/dnsmasq.leases\n"));
    EXPECT_TRUE(sb.exists("/jffs/dnsmasq.leases"));
    sb.sh("service dnsmasq stop");

    // A configuration that cannot be written: the error is reported and no
    // daemon starts.
    sb.sh("rm -f /tmp/dnsmasq.conf && mkdir -p /tmp/dnsmasq.conf/x");
    auto r = sb.run("service dnsmasq start");
    EXPECT_TRUE(has(r.err, "/tmp/dnsmasq.conf: ")) << describe(r);
    EXPECT_FALSE(sb.run("pidof dnsmasq").ok());
}

// A changed static lease list drops what the lease script had stored for
// the addresses that are now reserved, and the host table follows the list.
TEST(DnsmasqService, NewStaticLeaseReplacesStoredLease)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"static_leasenum", "1"}, {"static_leases", "02:00:00:00:00:20=printer=192.168.1.20="}});
    sb.sh("service dnsmasq start");
    sb.nvram_set("dnsmasq_lease_192.168.1.20", "0 02:00:00:00:00:99 192.168.1.20 * *");
    sb.sh("service dnsmasq restart");
    EXPECT_EQ(sb.nvram_get("dnsmasq_lease_192.168.1.20"), "0 02:00:00:00:00:99 192.168.1.20 * *")
        << "the list did not change";
    sb.nvram_set("static_leases", "02:00:00:00:00:21=printer=192.168.1.20=");
    sb.sh("service dnsmasq restart");
    EXPECT_EQ(sb.nvram_get("dnsmasq_lease_192.168.1.20"), "");
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "dhcp-host=02:00:00:00:00:21,printer,192.168.1.20,infinite\n"));
    auto r = sb.run("busybox nslookup -type=a printer.lan 127.0.0.1");
    EXPECT_TRUE(has(r.out, "Address: 192.168.1.20\n")) << describe(r);

    // The last static lease taken out: its name answers no more, the
    // router's own names still do.
    sb.nvram_set({{"static_leasenum", "0"}, {"static_leases", ""}});
    sb.sh("service dnsmasq restart");
    std::string hosts = sb.read("/tmp/hosts");
    EXPECT_FALSE(has(hosts, "printer")) << hosts;
    EXPECT_TRUE(has(hosts, "192.168.1.1\ttavrel-gw.lan\n")) << hosts;
    r = sb.run("busybox nslookup -type=a printer.lan 127.0.0.1");
    EXPECT_FALSE(has(r.out, "192.168.1.20")) << describe(r);
    r = sb.run("busybox nslookup -type=a tavrel-gw.lan 127.0.0.1");
    EXPECT_TRUE(has(r.out, "Address: 192.168.1.1\n")) << describe(r);
}

// Leases in the daemon's own file: a static lease moved to another device
// (the old one gone with its infinite lease) reaches the new device, the
// infinite lease of a reservation taken out goes, a pool lease stays.
TEST(DnsmasqService, ChangedStaticLeasesReachTheLeaseFile)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"static_leasenum", "2"},
                         {"static_leases", "02:00:00:00:00:11=printer=192.168.1.20= 02:00:00:00:00:33=old=192.168.1.33="}});
    lan_host(sb, "lan1", "vlan1", "02:00:00:00:00:12");
    sb.sh("service dnsmasq start");
    sb.sh("service dnsmasq stop");
    std::string pool = "4102444800 02:00:00:00:00:44 192.168.1.120 pc *\n";
    sb.write("/tmp/dnsmasq.leases", "0 02:00:00:00:00:11 192.168.1.20 printer *\n0 02:00:00:00:00:33 192.168.1.33 old *\n" +
                                        pool + "duid 00:01:00:01:2c:00:00:00:02:00:00:00:00:01\n");
    sb.nvram_set({{"static_leasenum", "1"}, {"static_leases", "02:00:00:00:00:12=printer=192.168.1.20="}});
    sb.sh("service dnsmasq start");
    ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.syslog();
    auto r = dhcp(sb, "lan1");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/lease.lan1"), "192.168.1.20\n") << sb.syslog();
    sb.sh("service dnsmasq stop");
    std::string leases = sb.read("/tmp/dnsmasq.leases");
    EXPECT_FALSE(has(leases, "192.168.1.33")) << leases;
    EXPECT_FALSE(has(leases, "02:00:00:00:00:11")) << leases;
    EXPECT_TRUE(has(leases, pool)) << leases;
    EXPECT_TRUE(has(leases, " 02:00:00:00:00:12 192.168.1.20 ")) << leases;
}

// Forwarding to the WAN's name server, the block lists and the handing out
// of the upstream servers when the router's own DNS is off. The upstream
// server is another dnsmasq in the ISP's namespace, under another process
// name so that the router's stop routine leaves it alone; it answers every
// name with 44.1.2.9 and upstream.example with 44.1.2.7 (public addresses:
// the rebind protection drops private ones, documentation ranges too).
TEST(DnsmasqService, ForwardsUpstreamAndBlocksListedNames)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    router_with_lan(sb, {{"wan_dns", "10.99.0.53"}, {"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"},
                         {"dns_redirectdot", "1"}});
    lan_host(sb, "lan1", "vlan1", "02:00:00:00:00:51");
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip addr add 10.99.0.1/24 dev vlan2");
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 10.99.0.53/24 dev eth0").ok());
    sb.sh("ln -s /usr/sbin/dnsmasq /root/upstream-dns");
    sb.spawn_in("isp", "exec /root/upstream-dns --no-daemon --conf-file=/dev/null --no-resolv --no-hosts "
                       "--listen-address=10.99.0.53 --bind-interfaces --user=root --group=root "
                       "--address=/upstream.example/44.1.2.7 --address=/#/44.1.2.9");
    // Ready once it answers.
    sb.run("for i in $(seq 100); do ip netns exec isp busybox nslookup -type=a x.example 10.99.0.53 >/dev/null 2>&1 "
           "&& break; sleep 0.05; done");

    auto r = sb.run("service dnsmasq start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/resolv.dnsmasq"), "nameserver 10.99.0.53\n");
    ASSERT_TRUE(dhcp(sb, "lan1").ok());

    r = sb.run_in("lan1", "busybox nslookup -type=a upstream.example 192.168.1.1");
    EXPECT_TRUE(r.ok() && has(r.out, "Address: 44.1.2.7\n")) << describe(r) << sb.syslog();
    // Listed names never reach the upstream server.
    for (const std::string &name : {std::string(dns_os_telemetry_hosts[0]), std::string(dns_device_telemetry_hosts[0]),
                                   std::string("use-application-dns.net"), std::string("mask.icloud.com")}) {
        r = sb.run_in("lan1", "busybox nslookup -type=a " + name + " 192.168.1.1");
        EXPECT_FALSE(has(r.out, "44.1.2.9")) << name << "\n" << describe(r);
    }
    r = sb.run_in("lan1", "busybox nslookup -type=a unlisted.example 192.168.1.1");
    EXPECT_TRUE(has(r.out, "Address: 44.1.2.9\n")) << describe(r);

    // With the router's DNS off, the clients get the upstream server itself.
    sb.nvram_set("dns_dnsmasq", "0");
    sb.sh("service dnsmasq restart");
    EXPECT_TRUE(has(sb.read("/tmp/dnsmasq.conf"), "port=0\ndhcp-option=option:dns-server,10.99.0.53\n"));
    sb.sh("ip -n lan1 addr flush dev eth0");
    ASSERT_TRUE(dhcp(sb, "lan1").ok());
    EXPECT_EQ(sb.read("/tmp/dns.lan1"), "10.99.0.53\n");
    EXPECT_TRUE(sb.run("pidof upstream-dns").ok()) << "the router stopped a daemon not its own";
}

// Settings the daemon would refuse, or serve no lease from: the file still
// passes its own check, the daemon runs, the LAN client gets an address in
// the row's span (192.168.1.lo to .hi), and the log names the setting.
TEST(DnsmasqService, BadStaticLeasesAndRangesStillServeTheLan)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    struct Row {
        const char *name;
        sandbox::Env settings;
        const char *mac;
        int lo, hi;
        const char *logged;
    } rows[] = {
        {"a second static lease of the same address",
         {{"static_leasenum", "2"},
          {"static_leases", "02:00:00:00:00:20=printer=192.168.1.20= 02:00:00:00:00:21=scanner=192.168.1.20="}},
         "02:00:00:00:00:20", 20, 20, "static lease 1 left out: its address is given to an earlier entry"},
        {"DHCP start in another subnet", {{"dhcp_start", "192.168.2.10"}, {"dhcp_num", "5"}}, "02:00:00:00:00:22", 2,
         5, "dhcp_start cannot serve the LAN: the range starts at 192.168.1.1"},
        {"DHCP start on the network address", {{"dhcp_start", "192.168.1.0"}, {"dhcp_num", "5"}},
         "02:00:00:00:00:23", 2, 5, "dhcp_start cannot serve the LAN: the range starts at 192.168.1.1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sb;
        router_with_lan(sb, row.settings);
        lan_host(sb, "lan1", "vlan1", row.mac);
        auto r = sb.run("service dnsmasq start");
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_TRUE(sb.run("dnsmasq --test -C /tmp/dnsmasq.conf").ok()) << sb.read("/tmp/dnsmasq.conf");
        ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.read("/tmp/dnsmasq.conf") << sb.syslog();
        r = dhcp(sb, "lan1");
        ASSERT_TRUE(r.ok()) << describe(r) << sb.read("/tmp/dnsmasq.conf") << sb.syslog();
        std::string got = sb.read("/tmp/lease.lan1");
        ASSERT_EQ(got.rfind("192.168.1.", 0), 0u) << got;
        int last = std::stoi(got.substr(10));
        EXPECT_GE(last, row.lo) << got;
        EXPECT_LE(last, row.hi) << got;
        EXPECT_TRUE(has(sb.syslog(), row.logged)) << sb.syslog();
    }
}

// A /tmp too full for the new file: the daemon starts again on the previous
// file (logged), and the LAN keeps getting leases.
TEST(DnsmasqService, FullTmpRestartsOnThePreviousFile)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.sh("mount -t tmpfs -o size=1m,mode=1777 tmpfs /tmp");
    router_with_lan(sb);
    lan_host(sb, "lan1", "vlan1", "02:00:00:00:00:61");
    sb.sh("service dnsmasq start");
    std::string before = sb.read("/tmp/dnsmasq.conf");
    ASSERT_TRUE(has(before, "dhcp-range=br0,")) << before;

    sb.nvram_set("dhcp_num", "20");
    sb.run("dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; cp /tmp/dnsmasq.conf /tmp/fill2 2>/dev/null");
    ASSERT_FALSE(sb.run("echo x > /tmp/probe").ok()) << "/tmp is not full";
    auto r = sb.run("service dnsmasq restart");
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/dnsmasq.conf"), before);
    EXPECT_TRUE(has(sb.syslog(), "cannot write /tmp/dnsmasq.conf: No space left on device; starting on the previous file"))
        << sb.syslog();
    ASSERT_TRUE(sb.run("pidof dnsmasq").ok()) << sb.syslog();
    r = dhcp(sb, "lan1");
    EXPECT_TRUE(r.ok()) << describe(r) << sb.syslog();
}
