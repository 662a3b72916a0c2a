// The packet filter probed with real traffic: an ISP host on the WAN segment
// (which may route the LAN's network through the router, as any neighbour
// on a shared segment can) tries the router's own ports and the LAN PC while
// the router's settings, its WAN address and its firewall change. Nothing
// may get through that no setting opens, at any instant.
#include "firewall_net.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// A TCP server that accepts and closes connections for ever (the router's
// or the LAN PC's service), and a UDP receiver that notes every datagram.
const char *const servers_py = R"(import socket,sys,threading
def tcp(port):
    s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
    s.bind(('',port)); s.listen(64)
    while True:
        c,a=s.accept(); c.close()
def udp(port,log):
    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('',port))
    while True:
        d,a=s.recvfrom(100)
        with open(log,'a') as f: f.write(a[0]+'\n')
for arg in sys.argv[1:]:
    kind,port=arg.split(':')[:2]
    if kind=='tcp': threading.Thread(target=tcp,args=(int(port),),daemon=True).start()
    else: threading.Thread(target=udp,args=(int(port),arg.split(':')[2]),daemon=True).start()
open('/var/tmp/up-'+'-'.join(a.split(':')[1] for a in sys.argv[1:]),'w').close()
threading.Event().wait()
)";

// Tries each target once (closed after 300 ms without an answer) or, with
// --until FILE, again and again until FILE exists, one thread per target so
// that each is tried every 20 ms (an answer on these links takes well under
// one; a slow one only makes the loop miss a try); FILE.running appears once
// every target was tried, so that what the probe is to watch starts only
// then, and FILE.dense once 41 tries were made, so that a caller can keep
// what it watches going until the probe has seen enough of it. Prints the
// number of tries, the number that connected and the first targets that did.
const char *const probe_py = R"(import socket,sys,os,threading
until=None; args=sys.argv[1:]
if args[0]=='--until': until=args[1]; args=args[2:]
targets=[(a.split(':')[0],int(a.split(':')[1])) for a in args]
n=[0]; ok=[0]; opened=[]; lock=threading.Lock()
def run(t):
    while True:
        s=socket.socket(); s.settimeout(0.3 if until is None else 0.02)
        try:
            s.connect(t)
            with lock: ok[0]+=1; opened.append('%s:%d'%t)
        except OSError: pass
        s.close()
        with lock:
            n[0]+=1
            if until and n[0]==len(targets): open(until+'.running','w').close()
            if until and n[0]==41: open(until+'.dense','w').close()
        if until is None or os.path.exists(until): break
th=[threading.Thread(target=run,args=(t,)) for t in targets]
for x in th: x.start()
for x in th: x.join()
print(n[0], ok[0], ' '.join(opened[:6]))
)";

struct Probe {
    int tries = 0, connected = 0;
    std::string opened;
};

Probe parse_probe(const std::string &out)
{
    Probe p;
    size_t sp1 = out.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : out.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return p;
    p.tries = std::stoi(out.substr(0, sp1));
    p.connected = std::stoi(out.substr(sp1 + 1, sp2 - sp1 - 1));
    p.opened = out.substr(sp2 + 1);
    return p;
}

// The router of firewall_net.h, with servers: the router's own service on
// TCP 2323 (on every address, as telnet or the web server listen), the LAN
// PC's on TCP 80 and UDP 5353; the ISP routes the LAN through the router.
void probed_router(Sandbox &sb, const sandbox::Env &extra = {})
{
    router(sb, extra);
    sb.write("/var/tmp/servers.py", servers_py);
    sb.write("/var/tmp/probe.py", probe_py);
    sb.spawn("python3 /var/tmp/servers.py tcp:2323");
    sb.spawn_in("lan", "python3 /var/tmp/servers.py tcp:80 udp:5353:/var/tmp/lan-udp");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-2323 ] && [ -e /var/tmp/up-80-5353 ]"));
    ASSERT_TRUE(sb.run_in("isp", "ip route add 192.168.1.0/24 via 10.0.0.2").ok());
}

Probe probe(Sandbox &sb, const std::string &ns, const std::string &targets)
{
    return parse_probe(sb.run_in(ns, "python3 /var/tmp/probe.py " + targets).out);
}

// Datagrams from the ISP to the LAN PC; whether any arrived.
bool udp_reaches_lan(Sandbox &sb)
{
    sb.sh("rm -f /var/tmp/lan-udp");
    sb.run_in("isp", "python3 -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     "for i in range(5):\n  s.sendto(b'x',('192.168.1.10',5353)); time.sleep(0.02)\"");
    // the LAN side is polled briefly: a datagram that passes arrives at once
    sb.run("for i in 1 2 3 4 5; do [ -s /var/tmp/lan-udp ] && break; sleep 0.05; done");
    return !sb.read("/var/tmp/lan-udp").empty();
}

// The router's service from the WAN address and from the LAN address, and
// the LAN PC directly: what a WAN neighbour must never reach.
const char *const wan_targets = "10.0.0.2:2323 192.168.1.1:2323 192.168.1.10:80";

} // namespace

// Limit values the kernel refuses, with no rule set loaded before (a reboot):
// each falls back to its default with one line naming the setting, the
// filter loads whole, nothing answers from the WAN and the LAN keeps the
// router. A load that fails anyway leaves the closed filter, never none.
TEST(FirewallProbe, OutOfRangeLimitsFallBackAndTheFilterNeverStandsEmpty)
{
    Sandbox sb;
    probed_router(sb);
    struct Row {
        sandbox::Env settings;
        const char *key;
        const char *rule;
    } rows[] = {
        {{{"block_udpflood", "1"}, {"udp_maxhit", "0"}}, "udp_maxhit", "-p udp -m limit --limit 5/sec -j RETURN"},
        {{{"block_udpflood", "1"}, {"udp_maxhit", "10001"}}, "udp_maxhit", "-p udp -m limit --limit 5/sec -j RETURN"},
        {{{"block_pod", "1"}, {"icmp_maxhit", "999999999"}}, "icmp_maxhit", "--icmp-type 8 -m limit --limit 5/sec"},
        {{{"tcp_maxhit", "99999999999999999999"}}, "tcp_maxhit", "--hitcount 100 --name synflood"},
        {{{"tcp_maxhit", "256"}}, "tcp_maxhit", "--hitcount 100 --name synflood"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key + std::string("=") + row.settings.back().second);
        sb.sh("iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; iptables -F; iptables -X; "
              "rm -f /tmp/.ipt.good");
        for (const char *k : {"block_udpflood", "block_pod", "udp_maxhit", "icmp_maxhit", "tcp_maxhit"})
            sb.nvram_unset(k);
        sb.nvram_set(row.settings);
        std::string before = sb.syslog();
        auto r = sb.run("service firewall start");
        EXPECT_EQ(r.status, 0) << describe(r);
        std::string log = sb.syslog().substr(before.size());
        EXPECT_TRUE(has(log, std::string("firewall: malformed setting ") + row.key + " ignored")) << log;
        EXPECT_FALSE(has(log, "iptables-restore failed")) << log;
        std::string filter = sb.iptables_save("filter");
        EXPECT_TRUE(has(filter, row.rule)) << filter;
        EXPECT_TRUE(has(filter, "-A INPUT -j tarpit")) << filter;
        Probe wan = probe(sb, "isp", wan_targets);
        EXPECT_EQ(wan.connected, 0) << wan.opened;
        EXPECT_EQ(probe(sb, "lan", "192.168.1.1:2323").connected, 1);
    }

    // The loader refuses the built set and nothing loaded before: the
    // closed filter, logged as such; forwarding is on over it.
    sb.sh("iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; iptables -F; iptables -X; rm -f /tmp/.ipt.good");
    sb.write("/usr/local/sbin/iptables-restore",
             "#!/bin/sh\n"
             "grep -q '^\\*mangle' \"$1\" && { echo 'iptables-restore: line 3 failed'; exit 1; }\n"
             "exec /usr/sbin/iptables-legacy-restore \"$@\"\n",
             0755);
    auto r = sb.run("service firewall start");
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "no previous rule set: closed filter loaded")) << log;
    std::string filter = sb.iptables_save("filter");
    EXPECT_TRUE(has(filter, ":INPUT DROP")) << filter;
    EXPECT_TRUE(has(filter, "-A INPUT -i br0 -j ACCEPT")) << filter;
    EXPECT_EQ(probe(sb, "isp", wan_targets).connected, 0);
    EXPECT_EQ(probe(sb, "lan", "192.168.1.1:2323").connected, 1);
    EXPECT_FALSE(udp_reaches_lan(sb));
}

// Remote management restricted to other sources, and a port forward: a
// disallowed WAN host reaches neither the management ports (by the WAN
// address or by the LAN address routed through the router) nor the LAN PC
// directly; the forward itself works, and an allowed source gets in.
TEST(FirewallProbe, ManagementAndForwardsAdmitOnlyWhatCameThroughTheirDnat)
{
    Sandbox sb;
    probed_router(sb, {{"remote_management", "1"}, {"http_wanport", "8080"}, {"http_lanport", "2323"},
                       {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2222"}, {"sshd_port", "2323"},
                       {"remote_ip_any", "0"}, {"remote_ip", "198.51.100.5 10"},
                       {"forward_spec", "web:on:tcp:8888>192.168.1.10:80"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    Probe p = probe(sb, "isp", "10.0.0.2:8080 10.0.0.2:2222 192.168.1.1:2323 192.168.1.10:80");
    EXPECT_EQ(p.connected, 0) << p.opened << "\n" << sb.iptables_save();
    EXPECT_EQ(probe(sb, "isp", "10.0.0.2:8888").connected, 1) << sb.iptables_save();

    sb.nvram_set("remote_ip", "10.0.0.1 1");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(probe(sb, "isp", "10.0.0.2:8080 10.0.0.2:2222").connected, 2) << sb.iptables_save();
    p = probe(sb, "isp", "192.168.1.1:2323 192.168.1.10:80");
    EXPECT_EQ(p.connected, 0) << p.opened;
}

// A PPPoE WAN: the face is ppp0, the physical port vlan2 still has
// neighbours (a bridged modem, a shared access VLAN). None of them reaches
// the LAN, by TCP or UDP, or the router.
TEST(FirewallProbe, PppoePhysicalPortForwardsNothingNew)
{
    Sandbox sb;
    probed_router(sb, {{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(sb.iptables_save("nat"), "-o ppp0 -j SNAT")) << sb.iptables_save("nat");
    Probe p = probe(sb, "isp", wan_targets);
    EXPECT_EQ(p.connected, 0) << p.opened << "\n" << sb.iptables_save("filter");
    EXPECT_FALSE(udp_reaches_lan(sb));
    // the LAN PC still reaches the router
    EXPECT_EQ(probe(sb, "lan", "192.168.1.1:2323").connected, 1);
}

// The factory SYN-flood limit: the check reads the list the rule fills, so
// SYNs from one source beyond tcp_maxhit within the minute are dropped.
TEST(FirewallProbe, SynFloodLimitDropsBeyondTcpMaxhit)
{
    Sandbox sb;
    probed_router(sb, {{"tcp_maxhit", "5"}, {"forward_spec", "web:on:tcp:8888>192.168.1.10:80"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string targets;
    for (int i = 0; i < 12; i++)
        targets += " 10.0.0.2:8888";
    Probe p = probe(sb, "isp", targets);
    EXPECT_EQ(p.tries, 12);
    EXPECT_EQ(p.connected, 4) << "the fifth SYN in the minute is dropped";
    std::string counters = sb.sh("iptables-save -c -t filter | grep -- '--hitcount 5 '");
    EXPECT_TRUE(has(counters, "-j DROP")) << counters;
    EXPECT_FALSE(has(counters, "[0:0]")) << "the drop rule counted the dropped SYNs\n" << counters;
}

// `service firewall restart` in a loop while a WAN host keeps trying the
// router's service and the LAN PC: it never connects.
TEST(FirewallProbe, RestartNeverPassesThroughAnOpenFilter)
{
    Sandbox sb;
    probed_router(sb);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    sb.spawn_in("isp", "python3 /var/tmp/probe.py --until /var/tmp/stop " + std::string(wan_targets) +
                           " > /var/tmp/probe.out");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/stop.running ]"));
    // ten restarts at least, more while the probe has not tried 41 times
    for (int i = 0; i < 10 || (i < 100 && !sb.run("[ -e /var/tmp/stop.dense ]").ok()); i++)
        EXPECT_EQ(sb.run("service firewall restart").status, 0);
    sb.sh("touch /var/tmp/stop");
    ASSERT_TRUE(sb.wait_until("[ -s /var/tmp/probe.out ]"));
    Probe p = parse_probe(sb.read("/var/tmp/probe.out"));
    EXPECT_GT(p.tries, 40);
    EXPECT_EQ(p.connected, 0) << p.opened;
}

// No WAN address (boot until the lease, the ISP's DHCP down): forwarding is
// on for the LAN, yet nothing from the WAN segment reaches the LAN PC or
// the router; the LAN keeps the router.
TEST(FirewallProbe, NothingReachesTheLanWhileTheWanHasNoAddress)
{
    Sandbox sb;
    probed_router(sb, {{"wan_ipaddr", "0.0.0.0"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
    Probe p = probe(sb, "isp", wan_targets);
    EXPECT_EQ(p.connected, 0) << p.opened << "\n" << sb.iptables_save("filter");
    EXPECT_FALSE(udp_reaches_lan(sb));
    EXPECT_EQ(probe(sb, "lan", "192.168.1.1:2323").connected, 1) << sb.iptables_save("filter");
}

// /tmp full during a lease change (a stop and a start of the firewall): the
// rules still load whole, from memory, and nothing opens.
TEST(FirewallProbe, AFullTmpDuringALeaseChangeLeavesTheRulesClosed)
{
    Sandbox sb;
    probed_router(sb, {{"forward_spec", "web:on:tcp:8888>192.168.1.10:80"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // a small /tmp with the store's files in it, then filled up
    sb.sh("mkdir -p /var/tmp/tmpcopy && cp -a /tmp/. /var/tmp/tmpcopy/ && mount -t tmpfs -o size=2m tmpfs /tmp && "
          "cp -a /var/tmp/tmpcopy/. /tmp/ && rm -f /tmp/.ipt /tmp/.ipt.good && "
          "(dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true)");
    ASSERT_FALSE(sb.run("echo x > /tmp/probe-space").ok()) << "/tmp is full";
    sb.spawn_in("isp", "python3 /var/tmp/probe.py --until /var/tmp/stop " + std::string(wan_targets) +
                           " > /var/tmp/probe.out");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/stop.running ]"));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(sb.run("service firewall stop").status, 0);
        EXPECT_EQ(sb.run("service firewall start").status, 0);
    }
    sb.sh("touch /var/tmp/stop");
    ASSERT_TRUE(sb.wait_until("[ -s /var/tmp/probe.out ]"));
    Probe p = parse_probe(sb.read("/var/tmp/probe.out"));
    EXPECT_EQ(p.connected, 0) << p.opened;
    std::string filter = sb.iptables_save("filter");
    EXPECT_TRUE(has(filter, "-A INPUT -j tarpit")) << filter;
    EXPECT_EQ(probe(sb, "isp", "10.0.0.2:8888").connected, 1) << "the whole set loaded\n" << filter;
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
}

// New leases through the DHCP hook, back and forth between two addresses,
// while a WAN host tries both and the LAN PC: never a connection.
TEST(FirewallProbe, LeaseChangesNeverOpenAWindow)
{
    Sandbox sb;
    probed_router(sb);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    sb.sh("ln -sf /sbin/rc /tmp/dhcpc");
    sandbox::Env lease = {{"interface", "vlan2"}, {"subnet", "255.255.255.0"}, {"router", "10.0.0.1"},
                          {"dns", "10.0.0.1"},    {"lease", "3600"}};
    lease.emplace_back("ip", "10.0.0.2");
    ASSERT_EQ(sb.exec({"/tmp/dhcpc", "bound"}, lease).status, 0);
    sb.spawn_in("isp", "python3 /var/tmp/probe.py --until /var/tmp/stop 10.0.0.3:2323 " + std::string(wan_targets) +
                           " > /var/tmp/probe.out");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/stop.running ]"));
    // four new leases at least, more while the probe has not tried 41 times;
    // an even count, so that the lease ends on 10.0.0.2
    for (int i = 0; i < 4 || (i < 100 && (i % 2 || !sb.run("[ -e /var/tmp/stop.dense ]").ok())); i++) {
        lease.back().second = i % 2 ? "10.0.0.2" : "10.0.0.3";
        auto r = sb.exec({"/tmp/dhcpc", "bound"}, lease);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(sb.nvram_get("wan_ipaddr"), lease.back().second);
    }
    sb.sh("touch /var/tmp/stop");
    ASSERT_TRUE(sb.wait_until("[ -s /var/tmp/probe.out ]"));
    Probe p = parse_probe(sb.read("/var/tmp/probe.out"));
    EXPECT_GT(p.tries, 40);
    EXPECT_EQ(p.connected, 0) << p.opened;
    // the new address has its rules
    EXPECT_TRUE(has(sb.iptables_save("nat"), "--to-source 10.0.0.2")) << sb.iptables_save("nat");
}

// The heartbeat login's opening: while the login stands, the login server's
// datagrams (its address, to the recorded port) reach the router; another
// WAN host on the same port does not, and after the logout neither does the
// server.
TEST(FirewallProbe, HeartbeatServerAloneReachesItsPortAndOnlyWhileLoggedIn)
{
    Sandbox sb;
    probed_router(sb, {{"wan_proto", "heartbeat"}, {"hb_login_ip", "10.0.0.1"}, {"hb_login_port", "5050"}});
    sb.spawn("python3 /var/tmp/servers.py udp:5050:/var/tmp/hb-udp");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-5050 ]"));
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 10.0.0.9/24 dev eth0").ok());
    // Datagrams from each ISP address; the sources that arrived.
    auto arrived = [&] {
        sb.sh("rm -f /var/tmp/hb-udp");
        sb.run_in("isp", "python3 -c \"import socket,time\nfor src in ('10.0.0.1','10.0.0.9'):\n"
                         "  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((src,0))\n"
                         "  for i in range(3): s.sendto(b'x',('10.0.0.2',5050)); time.sleep(0.02)\"");
        sb.run("for i in 1 2 3 4 5; do [ -s /var/tmp/hb-udp ] && break; sleep 0.05; done; sleep 0.1");
        return sb.read("/var/tmp/hb-udp");
    };
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string got = arrived();
    EXPECT_TRUE(has(got, "10.0.0.1\n")) << got << sb.iptables_save("filter");
    EXPECT_FALSE(has(got, "10.0.0.9")) << got;
    EXPECT_EQ(probe(sb, "isp", wan_targets).connected, 0);

    sb.nvram_set({{"hb_login_ip", ""}, {"hb_login_port", ""}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    got = arrived();
    EXPECT_EQ(got, "") << sb.iptables_save("filter");
}

// Remote management restricted to other sources: a DMZ host, a range
// forward, a UPnP mapping or a one-to-one NAT aimed at the router's own LAN
// address lets no WAN host into the management port; a host number with a
// leading 0 (which iptables refuses in a DNAT target) is left out alone.
// Each is one line naming its setting, and the rest of the set loads.
TEST(FirewallProbe, OpeningsAimedAtTheRouterOrAtOctalHostsAreLeftOut)
{
    Sandbox sb;
    probed_router(sb, {{"remote_management", "1"}, {"http_wanport", "8080"}, {"http_lanport", "2323"},
                       {"remote_ip_any", "0"}, {"remote_ip", "198.51.100.5 10"}});
    struct Row {
        sandbox::Env env;
        const char *key, *targets;
    } rows[] = {
        {{{"dmz_enable", "1"}, {"dmz_ipaddr", "1"}}, "dmz_ipaddr", "10.0.0.2:8080 10.0.0.2:2323"},
        {{{"forward_port", "r:on:tcp:2300:2400>192.168.1.1"}}, "forward_port", "10.0.0.2:2323"},
        {{{"forward_port", "r:on:both:2300:2400>1"}}, "forward_port", "10.0.0.2:2323"},
        {{{"upnp_enable", "1"}, {"forward_port0", "2323>192.168.1.1:2323:tcp:on"}}, "forward_port0", "10.0.0.2:2323"},
        {{{"forward_ip", "x:on:10.0.0.3:192.168.1.1"}}, "forward_ip", "10.0.0.3:2323"},
        {{{"dmz_enable", "1"}, {"dmz_ipaddr", "010"}}, "dmz_ipaddr", "10.0.0.2:2323"},
        {{{"forward_port", "r:on:tcp:2300:2400>010"}}, "forward_port", "10.0.0.2:2323"},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.env.back().second);
        for (const char *k : {"dmz_enable", "dmz_ipaddr", "forward_port", "upnp_enable", "forward_port0", "forward_ip"})
            sb.nvram_unset(k);
        row.env.emplace_back("forward_spec", "web:on:tcp:8888>192.168.1.10:80");
        sb.nvram_set(row.env);
        std::string before = sb.syslog();
        auto r = sb.run("service firewall start");
        std::string log = sb.syslog().substr(before.size());
        EXPECT_EQ(r.status, 0) << describe(r) << log;
        EXPECT_TRUE(has(log, std::string("malformed setting ") + row.key + " ") ||
                    has(log, std::string("malformed entry of ") + row.key + " "))
            << log;
        EXPECT_FALSE(has(log, "iptables-restore failed")) << log;
        Probe p = probe(sb, "isp", row.targets);
        EXPECT_EQ(p.connected, 0) << p.opened << "\n" << sb.iptables_save();
        EXPECT_EQ(probe(sb, "isp", "10.0.0.2:8888").connected, 1) << log;
    }
}

// A forward to the router turned off, whose allowed source also covers the
// LAN: the LAN PC keeps the router's port, and the WAN gets nothing.
TEST(FirewallProbe, ADisabledForwardWithAWideSourceLeavesTheLanAlone)
{
    Sandbox sb;
    probed_router(sb, {{"forward_spec", "gui:off:tcp:8080>192.168.1.1:2323:0.0.0.0/0"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(probe(sb, "lan", "192.168.1.1:2323").connected, 1) << sb.iptables_save("filter");
    Probe p = probe(sb, "isp", std::string(wan_targets) + " 10.0.0.2:8080");
    EXPECT_EQ(p.connected, 0) << p.opened;
}

// UPnP mappings and range forwards with real traffic: an enabled one opens
// its own port to its own host and nothing else, not the host directly; one
// turned off, or UPnP turned off, or one deleted, opens nothing after the
// next build.
TEST(FirewallProbe, MappingsOpenOnlyTheirPortAndNothingOnceOffOrGone)
{
    Sandbox sb;
    probed_router(sb);
    struct Row {
        sandbox::Env env;
        const char *open; // the WAN address's port that reaches the LAN PC, if any
    } rows[] = {
        {{{"upnp_enable", "1"}, {"forward_port0", "9000>192.168.1.10:80:tcp:on"}}, "10.0.0.2:9000"},
        {{{"upnp_enable", "1"}, {"forward_port0", "9000>192.168.1.10:80:tcp:off"}}, nullptr},
        {{{"upnp_enable", "0"}, {"forward_port0", "9000>192.168.1.10:80:tcp:on"}}, nullptr},
        {{{"upnp_enable", "1"}, {"forward_port0", ""}}, nullptr},
        {{{"forward_port", "r:on:tcp:79:80>10"}}, "10.0.0.2:80"},
        {{{"forward_port", "r:off:both:79:80>10"}}, nullptr},
        {{{"forward_port", ""}}, nullptr},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.env.back().first + "=" + row.env.back().second);
        sb.nvram_set(row.env);
        ASSERT_TRUE(sb.run("service firewall start").ok());
        if (row.open) {
            EXPECT_EQ(probe(sb, "isp", row.open).connected, 1) << sb.iptables_save();
        }
        std::string closed = std::string(wan_targets) + " 10.0.0.2:9001 10.0.0.2:81";
        if (!row.open || strcmp(row.open, "10.0.0.2:80"))
            closed += " 10.0.0.2:80";
        if (!row.open || strcmp(row.open, "10.0.0.2:9000"))
            closed += " 10.0.0.2:9000";
        Probe p = probe(sb, "isp", closed);
        EXPECT_EQ(p.connected, 0) << p.opened;
    }
}

// A flow already running through a forward (answered, so established)
// ends with the forward: its tracked connection would otherwise carry it on
// past the accept of established flows.
TEST(FirewallProbe, AFlowThroughAForwardEndsWithTheForward)
{
    Sandbox sb;
    probed_router(sb, {{"forward_spec", "echo:on:udp:9000>192.168.1.10:5354"}});
    sb.write("/var/tmp/echo.py", "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('',5354)); open('/var/tmp/echo-up','w').close()\n"
                                 "while True:\n  d,a=s.recvfrom(100); s.sendto(d,a)\n");
    sb.spawn_in("lan", "python3 /var/tmp/echo.py");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/echo-up ]"));
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // Always from one source port: the same flow each time; the count of
    // answers that came back.
    auto answers = [&] {
        return sb.run_in("isp", "python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(('10.0.0.1',40000))\n"
                                "s.settimeout(0.3); n=0\nfor i in range(3):\n  s.sendto(b'x',('10.0.0.2',9000))\n"
                                "  try: s.recv(10); n+=1\n  except OSError: pass\nprint(n)\"")
            .out;
    };
    ASSERT_EQ(answers(), "3\n") << sb.iptables_save("nat");
    sb.nvram_set("forward_spec", "");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(answers(), "0\n") << sb.iptables_save();
}
