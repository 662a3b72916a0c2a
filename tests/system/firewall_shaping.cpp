// Traffic shaping in the sandbox: the queue trees made with the real tc in
// the sandbox's kernel, real TCP transfers through the router timed at the
// receiver, the class counters, restarts and the teardown.
#include "firewall_net.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

// Receives until EOF (server when listening) and prints "bytes seconds",
// timed from the first byte; or sends n bytes.
std::string py_recv_server(int port)
{
    // The script sits inside shell double quotes, so its Python strings use single quotes. The
    // clock starts when the first chunk has arrived, which keeps connection setup out of the
    // measured time. SO_REUSEADDR lets a port be bound again while an earlier connection on it
    // lingers.
    return "python3 -c \"import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('',"
           + std::to_string(port) +
           "))\ns.listen()\nc,a=s.accept()\nn=0;t=None\nwhile True:\n  d=c.recv(65536)\n  if not d: break\n"
           "  if t is None: t=time.time()\n  n+=len(d)\nprint(n, time.time()-t, flush=True)\"";
}
std::string py_send_server(int port, long n)
{
    // Serves one client and closes. That close is the end marker: the receiving loop runs until
    // recv returns nothing.
    return "python3 -c \"import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('',"
           + std::to_string(port) + "))\ns.listen()\nc,a=s.accept()\nc.sendall(b'x'*" + std::to_string(n) +
           ")\nc.close()\"";
}
std::string py_connect(const std::string &addr, int port)
{
    // Returns bare Python without the "python3 -c" wrapper, so both clients can append their
    // transfer code, which uses the connected socket s. The server is started in the background
    // and may not listen yet, so a refused connection is retried up to 200 times, 0.05 s apart.
    // The timeout of 20 s also stays on the socket for the later sends and reads.
    return "import socket,time\nfor i in range(200):\n  try:\n    s=socket.create_connection(('" + addr + "'," +
           std::to_string(port) + "),timeout=20); break\n  except OSError:\n    time.sleep(0.05)\n";
}
std::string py_send_client(const std::string &addr, int port, long n)
{
    return "python3 -c \"" + py_connect(addr, port) + "s.sendall(b'x'*" + std::to_string(n) + ")\ns.close()\"";
}
std::string py_recv_client(const std::string &addr, int port)
{
    return "python3 -c \"" + py_connect(addr, port) +
           "n=0;t=None\nwhile True:\n  d=s.recv(65536)\n  if not d: break\n  if t is None: t=time.time()\n"
           "  n+=len(d)\nprint(n, time.time()-t)\"";
}

// kbit/s of one transfer, from "bytes seconds".
double rate_of(const std::string &out)
{
    long n = 0;
    double t = 0;
    // Output that does not parse, or a zero duration, gives -1, which lies outside the band of
    // EXPECT_NEAR_RATE and therefore fails the check.
    if (sscanf(out.c_str(), "%ld %lf", &n, &t) != 2 || t <= 0)
        return -1;
    // Bytes times 8 are bits, and 1000 bits make a kbit, as in tc's units: 250000 bytes in 1 s
    // give 2000 kbit/s.
    return n * 8.0 / 1000.0 / t;
}

// LAN host -> ISP (uplink), timed where it arrives.
double uplink(Sandbox &sb, int port, long bytes, const std::string &from = "lan", const std::string &src = "")
{
    // The receiver runs in the background and its output goes to a log file, which this function
    // opens by the returned path, while commands in the sandbox see the same file under /harness/.
    std::string log = sb.spawn_in("isp", py_recv_server(port));
    auto r = sb.run_in(from, py_send_client("10.0.0.1", port, bytes));
    EXPECT_TRUE(r.ok()) << describe(r);
    // The sender returns once its data is in the socket buffer, well before the shaped queue has
    // drained, so its exit does not mark the end of the transfer. The receiver prints its two
    // numbers only at EOF, and the space between them shows that the result line is there.
    EXPECT_TRUE(sb.wait_until("grep -q ' ' " + std::string("/harness/") + log.substr(log.rfind('/') + 1), 30));
    (void)src;
    FILE *f = fopen(log.c_str(), "r");
    std::string out;
    if (f) {
        char buf[256];
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        fclose(f);
    }
    return rate_of(out);
}

// ISP -> LAN host (downlink), timed where it arrives.
double downlink(Sandbox &sb, int port, long bytes)
{
    // Here the background process is the sender and the LAN client does the timing. Its result
    // comes back directly in r.out, so no log has to be awaited.
    sb.spawn_in("isp", py_send_server(port, bytes));
    auto r = sb.run_in("lan", py_recv_client("10.0.0.1", port));
    EXPECT_TRUE(r.ok()) << describe(r);
    return rate_of(r.out);
}

// Bytes sent by a class, from "tc -s class show".
long class_bytes(Sandbox &sb, const std::string &dev, const std::string &cls)
{
    std::string out = sb.run("tc -s class show dev " + dev).out;
    // The trailing space makes the class id match whole: without it, a search for 1:1 would also
    // hit 1:10.
    size_t at = out.find("class htb " + cls + " ");
    if (at == std::string::npos)
        return -1;
    size_t s = out.find("Sent ", at);
    // Takes the first "Sent " after the class header, which is that class's own counter, and skips
    // its 5 characters to reach the number. A missing class or counter gives -1.
    return s == std::string::npos ? -1 : atol(out.c_str() + s + 5);
}

// Base settings for WAN mode; tests override single keys after router() has run. The two rates
// differ by a factor of two, so swapped directions would fall outside the tolerance. Port 5010
// belongs to class 10, while ports such as 5030 match no service and stay unclassified.
const sandbox::Env shaping = {
    {"wshaper_enable", "1"},  {"wshaper_dev", "WAN"},   {"wshaper_uplink", "2000"},
    {"wshaper_downlink", "1000"}, {"qos_type", "0"},    {"svqos_aqd", "sfq"},
    {"svqos_svcs", "game tcp 5010 10 | bulk tcp 5040:5049 40 |"}, {"svqos_pkts", "ICMP | ACK |"},
};

// Allows 15 percent either way: a wanted 1000 kbit/s passes between 850 and 1150, a wanted 2000
// between 1700 and 2300.
#define EXPECT_NEAR_RATE(rate, want) \
    EXPECT_TRUE((rate) > (want) * 0.85 && (rate) < (want) * 1.15) << "rate " << (rate) << " kbit/s, want " << (want)

} // namespace

TEST(ShapingSandbox, WanRatesEachWayAndServiceClassesCount)
{
    Sandbox sb;
    router(sb, shaping);
    auto r = sb.run("service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.nvram_get("qos_done"), "1");
    std::string log = sb.syslog();
    // this kernel: no IMQ, no sfq, a u32 mark match that matches everything
    EXPECT_TRUE(has(log, "queue discipline sfq not available, pfifo used")) << log;
    EXPECT_TRUE(has(log, "u32 mark match not supported by the kernel")) << log;
    std::string q = sb.run("tc qdisc show").out;
    // A queue shapes only what leaves a device. Uplink is therefore held at the root of vlan2,
    // while arriving packets pass the ingress qdisc of vlan2 and are shaped as they leave ifb0.
    EXPECT_TRUE(has(q, "qdisc htb 1: dev vlan2 root")) << q;
    EXPECT_TRUE(has(q, "qdisc htb 1: dev ifb0 root")) << q;
    EXPECT_TRUE(has(q, "qdisc ingress ffff: dev vlan2")) << q;
    EXPECT_TRUE(has(q, "qdisc pfifo 10: dev vlan2 parent 1:10")) << q;
    std::string mangle = sb.iptables_save("mangle");
    // The mark is a plain number but tc reads class ids as hexadecimal digits: mark 0xa is decimal
    // 10, and its class is the one written 1:10.
    EXPECT_TRUE(has(mangle, "-A FILTER_OUT -m mark --mark 0xa/0xffff -j CLASSIFY --set-class 0001:0010")) << mangle;

    // unclassified traffic: the link rates, each way
    double up = uplink(sb, 5030, 500000);
    printf("uplink %.0f kbit/s\n", up);
    // 500000 bytes are 4000 kbit, so this transfer should take about 2 s.
    EXPECT_NEAR_RATE(up, 2000);
    double down = downlink(sb, 5031, 250000);
    printf("downlink %.0f kbit/s\n", down);
    EXPECT_NEAR_RATE(down, 1000);

    // a class-10 port lands in 1:10 both ways; the unmarked flows did not
    long up10 = class_bytes(sb, "vlan2", "1:10"), down10 = class_bytes(sb, "ifb0", "1:10");
    // The bound is far below both payloads, so a bulk flow in the wrong class would show, while a
    // few small packets would not.
    EXPECT_LT(up10, 50000);
    EXPECT_LT(down10, 50000);
    // The counters include packet headers, so a class that carried the whole flow has counted more
    // than the payload.
    EXPECT_GT(class_bytes(sb, "vlan2", "1:30"), 500000);
    EXPECT_GT(class_bytes(sb, "ifb0", "1:30"), 250000);
    uplink(sb, 5010, 200000);
    downlink(sb, 5010, 100000);
    // Counters keep growing over the life of a class, so the earlier reading is subtracted. On the
    // uplink 5010 is the destination port and on the downlink the source port, so both directions
    // of the service match are covered.
    EXPECT_GT(class_bytes(sb, "vlan2", "1:10") - up10, 200000);
    EXPECT_GT(class_bytes(sb, "ifb0", "1:10") - down10, 100000);
}

TEST(ShapingSandbox, RestartAppliesANewRateAndDisablingLeavesNoQdisc)
{
    Sandbox sb;
    router(sb, shaping);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // Changes the rate and the queue type together; the log line checked below shows that the
    // requested hfsc falls back to htb.
    sb.nvram_set({{"wshaper_uplink", "1000"}, {"qos_type", "1"}});
    auto r = sb.run("service firewall restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "hfsc not available, htb used")) << sb.syslog();
    std::string c = sb.run("tc class show dev vlan2").out;
    // tc prints 1000 kbit as 1Mbit.
    EXPECT_TRUE(has(c, "class htb 1:1 root rate 1Mbit ceil 1Mbit")) << c;
    EXPECT_NEAR_RATE(uplink(sb, 5030, 250000), 1000);

    sb.nvram_set("wshaper_enable", "0");
    r = sb.run("service firewall stop && service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string q = sb.run("tc qdisc show").out;
    EXPECT_FALSE(has(q, "htb")) << q;
    EXPECT_FALSE(has(q, "ingress")) << q;
    EXPECT_FALSE(has(q, "ifb")) << q;
    EXPECT_EQ(sb.nvram_get("qos_done"), "0");
    std::string mangle = sb.iptables_save("mangle");
    EXPECT_FALSE(has(mangle, "FILTER_IN")) << mangle;
}

namespace {

// tc, ip, iptables and ip6tables record their argument vectors in
// /harness/cmds and then run the real program.
void record_commands(Sandbox &sb)
{
    // The wrappers catch calls made by bare name, when the search path reaches /usr/local/sbin
    // first. A call to /usr/sbin/tc by full path goes unrecorded. Each one logs its own base name
    // and arguments on one line, then replaces itself with the real program, so exit status and
    // output are unchanged.
    for (const char *p : {"tc", "ip", "iptables", "ip6tables"})
        sb.write(std::string("/usr/local/sbin/") + p,
                 std::string("#!/bin/sh\necho \"${0##*/} $*\" >> /harness/cmds\nexec /usr/sbin/") + p + " \"$@\"\n",
                 0755);
}

std::string fixture(const std::string &name)
{
    std::string path = std::string(TAVREL_SOURCE_DIR) + "/tests/fixtures/qos/" + name;
    std::string s;
    // An unreadable fixture gives an empty string, which then differs from any recorded commands.
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    if (getenv("QOS_GOLDEN_UPDATE"))
        return "";
    return s;
}

void check_table(Sandbox &sb, const std::string &name)
{
    std::string got = sb.read("/harness/cmds");
    // Update mode rewrites the fixture from the current run and compares nothing. Only the
    // presence of the variable counts, so setting it to 0 also turns this on.
    if (getenv("QOS_GOLDEN_UPDATE")) {
        std::string path = std::string(TAVREL_SOURCE_DIR) + "/tests/fixtures/qos/" + name;
        if (FILE *f = fopen(path.c_str(), "w")) {
            fputs(got.c_str(), f);
            fclose(f);
        }
        return;
    }
    EXPECT_EQ(got, fixture(name)) << "commands of " << name;
}

// A second LAN host 192.168.1.11 in namespace "lan2" on port vlan3 of br0.
void second_host(Sandbox &sb)
{
    // The namespace must exist before the veth end is moved into it, and vlan3 must exist before
    // it can join the bridge.
    sb.add_netns("lan2");
    sb.veth("vlan3", "lan2", "eth0");
    sb.sh("ip link set vlan3 master br0");
    ASSERT_TRUE(sb.run_in("lan2", "ip addr add 192.168.1.11/24 dev eth0 && ip route add default via 192.168.1.1").ok());
}

const sandbox::Env lan_shaping = {
    {"wshaper_enable", "1"}, {"wshaper_dev", "LAN"}, {"wshaper_uplink", "2000"}, {"wshaper_downlink", "1000"},
    {"svqos_svcs", "game tcp 5010 10 |"}, {"svqos_ips", "192.168.1.11 400 300 0 30 |"},
};

} // namespace

TEST(ShapingSandbox, TwoLanClientsEachHeldToTheirRate)
{
    Sandbox sb;
    router(sb, lan_shaping);
    second_host(sb);
    // The address is known only once the sandbox runs, so the MAC entry cannot be part of
    // lan_shaping. The file ends in a newline, which would otherwise end up inside the setting.
    std::string mac = sb.run_in("lan", "cat /sys/class/net/eth0/address").out;
    while (!mac.empty() && mac.back() == '\n')
        mac.pop_back();
    sb.nvram_set("svqos_macs", mac + " 800 600 pc 0 30 |");
    auto r = sb.run("service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.nvram_get("qos_done"), "1");
    EXPECT_EQ(sb.read("/tmp/aqos_macs"), mac + "\n");
    EXPECT_EQ(sb.read("/tmp/aqos_ips"), "192.168.1.11\n");
    std::string q = sb.run("tc qdisc show").out;
    // In LAN mode both bridge ports get an ingress qdisc, since the two clients enter the router
    // by different ports; their uplink is shaped together on ifb1.
    EXPECT_TRUE(has(q, "qdisc ingress ffff: dev vlan1")) << q;
    EXPECT_TRUE(has(q, "qdisc ingress ffff: dev vlan3")) << q;
    EXPECT_TRUE(has(q, "qdisc htb 1: dev ifb1 root")) << q;

    // The sizes are scaled to the rates: 1200 kbit at 800 and 600 kbit at 400 both take about 1.5
    // s.
    double a = uplink(sb, 6001, 150000, "lan");
    double b = uplink(sb, 6002, 75000, "lan2");
    printf("client by MAC %.0f kbit/s, client by address %.0f kbit/s\n", a, b);
    EXPECT_NEAR_RATE(a, 800);
    EXPECT_NEAR_RATE(b, 400);
    // the client groups 210 and 220 hold the bytes, in their default leaves
    EXPECT_GT(class_bytes(sb, "ifb1", "1:213"), 150000);
    EXPECT_GT(class_bytes(sb, "ifb1", "1:223"), 75000);
    EXPECT_LT(class_bytes(sb, "ifb1", "1:30"), 50000);
    std::string mangle = sb.iptables_save("mangle");
    // Mark 0xd5 is 213 and 0xdf is 223, the leaves checked above. The match on mark 0 leaves
    // packets alone that an earlier rule has already marked.
    EXPECT_TRUE(has(mangle, "-A FILTER_IN -m mac --mac-source " + mac +
                            " -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xd5/0xffff"))
        << mangle;
    EXPECT_TRUE(has(mangle, "-A FILTER_OUT -s 192.168.1.11/32 -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xdf/0xffff"))
        << mangle;
}

TEST(ShapingSandbox, CommandTablesOfWanModeLanModeAndWanDisabled)
{
    // Each env is laid over the shaping settings, so a case lists only what it changes or adds.
    struct Case {
        const char *name;
        sandbox::Env env;
    } cases[] = {
        {"wan.cmds", {{"wshaper_dev", "WAN"}, {"svqos_macs", "00:11:22:33:44:55 800 600 pc 0 30 |"}}},
        {"lan.cmds",
         {{"wshaper_dev", "LAN"},
          {"svqos_ips", "192.168.1.11 400 300 0 30 |"},
          {"svqos_devs", "vlan1 300 300 0 10 none | eth5 200 200 0 20 http | eth6 200 200 0 20 nosuch |"}}},
        {"wan_disabled.cmds", {{"wshaper_dev", "LAN"}, {"wan_proto", "disabled"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        router(sb, shaping);
        sb.nvram_set(c.env);
        ASSERT_TRUE(sb.run("service firewall start").ok());
        // Recording starts after the firewall is up, so the table holds only the commands of the
        // qos start that follows. The fresh sandbox per case keeps the logs apart.
        record_commands(sb);
        auto r = sb.run("service qos start");
        ASSERT_EQ(r.status, 0) << describe(r);
        check_table(sb, c.name);
    }
}

TEST(ShapingSandbox, HostileWanNameReachesNoCommandAndCreatesNoFile)
{
    // The names try a command separator, a command substitution, a path that climbs out of its
    // directory and a redirection; each would leave a file in /tmp if it took effect.
    for (const char *name : {"x;touch /tmp/pwned", "$(touch /tmp/pwned)", "../../tmp/pwned", "a>/tmp/pwned"}) {
        SCOPED_TRACE(name);
        Sandbox sb;
        router(sb, shaping);
        sb.nvram_set("wan_ifname", name);
        record_commands(sb);
        // Semicolons rather than && make all three services run with the bad name, even when one
        // of them fails.
        auto r = sb.run("service qos start; service firewall start; service qos stop");
        EXPECT_FALSE(sb.exists("/tmp/pwned"));
        EXPECT_FALSE(sb.exists("/tmp/a"));
        EXPECT_FALSE(has(sb.read("/harness/cmds"), "pwned")) << sb.read("/harness/cmds");
        EXPECT_TRUE(has(sb.syslog(), "malformed setting wan_ifname ignored")) << sb.syslog();
    }
}

TEST(ShapingSandbox, FirewallHooksRunOncePerBuild)
{
    Sandbox sb;
    router(sb, shaping);
    // The hook appends a line per run, so the file content is a count: a firewall start adds one
    // line, and a later qos start exactly one more.
    sb.nvram_set("rc_firewall", "echo ran >> /tmp/hook.log\n");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(sb.read("/tmp/hook.log"), "ran\n");
    ASSERT_TRUE(sb.run("service qos start").ok());
    EXPECT_EQ(sb.read("/tmp/hook.log"), "ran\nran\n");
}

TEST(ShapingSandbox, ClientDeviceGoesDownOnlyWhenItsEntryChanges)
{
    Sandbox sb;
    router(sb, shaping);
    second_host(sb);
    sb.nvram_set({{"vlan3_bridged", "1"}, {"svqos_devs", "vlan3 300 300 0 10 none |"}});
    // The kernel raises this counter each time the link loses carrier, so comparing two readings
    // shows whether the port was taken down in between.
    auto downs = [&] { return sb.read("/sys/class/net/vlan3/carrier_down_count"); };
    std::string before = downs();
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string first = downs();
    EXPECT_NE(first, before);
    EXPECT_TRUE(has(sb.iptables_save("mangle"), "-A FILTER_vlan3_IN -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xd5/0xffff"))
        << sb.iptables_save("mangle");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // The same entry a second time must leave the link up, so connected clients are not cut off by
    // an unrelated restart.
    EXPECT_EQ(downs(), first);
    EXPECT_TRUE(sb.wait_until("ip link show vlan3 | grep -q 'state UP'", 10));
    // Only the first rate changes, from 300 to 500, which is enough to count as a changed entry.
    sb.nvram_set("svqos_devs", "vlan3 500 300 0 10 none |");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_NE(downs(), first);
    EXPECT_TRUE(sb.wait_until("ip link show vlan3 | grep -q 'state UP'", 10));
}

TEST(ShapingSandbox, Ipv6TablesGetTheSameChains)
{
    Sandbox sb;
    router(sb, shaping);
    sb.nvram_set("ipv6_enable", "1");
    auto r = sb.run("service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.nvram_get("qos_done"), "1");
    std::string m6 = sb.iptables_save("mangle", true);
    EXPECT_TRUE(has(m6, "-A PREROUTING -j FILTER_IN")) << m6;
    // Port 5010 is in class 10, hence mark 0xa, the same value the IPv4 rules use.
    EXPECT_TRUE(has(m6, "-A SVQOS_SVCS -p tcp -m tcp --dport 5010 -j MARK --set-xmark 0xa/0xffff")) << m6;
    EXPECT_TRUE(has(m6, "-A FILTER_OUT -m mark --mark 0xa/0xffff -j CLASSIFY --set-class 0001:0010")) << m6;
    // the loopback marking stays IPv4 only
    EXPECT_FALSE(has(m6, "10.0.0.2")) << m6;
}

// Nothing shaped since boot: a start with shaping off deletes no queue. Once
// something was shaped, the next start tears it down first, and only the
// first start after that teardown is quiet again.
TEST(ShapingSandbox, TeardownRunsOnlyAfterSomethingWasShaped)
{
    Sandbox sb;
    router(sb, shaping);
    sb.nvram_set("wshaper_enable", "0");
    // Installed before the first start, so that even a single tc call made there would be seen.
    record_commands(sb);
    // the tc commands since the last call
    auto tcs = [&] { return sb.run("grep '^tc ' /harness/cmds; : > /harness/cmds").out; };
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(tcs(), "");

    sb.nvram_set("wshaper_enable", "1");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // The full path bypasses the recorder, so the test's own query does not appear in the log it
    // examines.
    EXPECT_TRUE(has(sb.run("/usr/sbin/tc qdisc show dev vlan2").out, "htb"));
    // Throws away the commands of the start that built the queues, so the next reading holds only
    // those of the teardown.
    tcs();
    sb.nvram_set("wshaper_enable", "0");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(tcs(), "tc qdisc del dev vlan2 root"));
    std::string q = sb.run("/usr/sbin/tc qdisc show").out;
    EXPECT_FALSE(has(q, "htb")) << q;
    EXPECT_FALSE(has(q, "ingress")) << q;
    // A second start with shaping off must find nothing left to remove, which shows that the
    // teardown also cleared the record of having shaped.
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(tcs(), "");
}
