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
    return "python3 -c \"import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('',"
           + std::to_string(port) +
           "))\ns.listen()\nc,a=s.accept()\nn=0;t=None\nwhile True:\n  d=c.recv(65536)\n  if not d: break\n"
           "  if t is None: t=time.time()\n  n+=len(d)\nprint(n, time.time()-t, flush=True)\"";
}
std::string py_send_server(int port, long n)
{
    return "python3 -c \"import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('',"
           + std::to_string(port) + "))\ns.listen()\nc,a=s.accept()\nc.sendall(b'x'*" + std::to_string(n) +
           ")\nc.close()\"";
}
std::string py_connect(const std::string &addr, int port)
{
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
    if (sscanf(out.c_str(), "%ld %lf", &n, &t) != 2 || t <= 0)
        return -1;
    return n * 8.0 / 1000.0 / t;
}

// LAN host -> ISP (uplink), timed where it arrives.
double uplink(Sandbox &sb, int port, long bytes, const std::string &from = "lan", const std::string &src = "")
{
    std::string log = sb.spawn_in("isp", py_recv_server(port));
    auto r = sb.run_in(from, py_send_client("10.0.0.1", port, bytes));
    EXPECT_TRUE(r.ok()) << describe(r);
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
    sb.spawn_in("isp", py_send_server(port, bytes));
    auto r = sb.run_in("lan", py_recv_client("10.0.0.1", port));
    EXPECT_TRUE(r.ok()) << describe(r);
    return rate_of(r.out);
}

// Bytes sent by a class, from "tc -s class show".
long class_bytes(Sandbox &sb, const std::string &dev, const std::string &cls)
{
    std::string out = sb.run("tc -s class show dev " + dev).out;
    size_t at = out.find("class htb " + cls + " ");
    if (at == std::string::npos)
        return -1;
    size_t s = out.find("Sent ", at);
    return s == std::string::npos ? -1 : atol(out.c_str() + s + 5);
}

const sandbox::Env shaping = {
    {"wshaper_enable", "1"},  {"wshaper_dev", "WAN"},   {"wshaper_uplink", "2000"},
    {"wshaper_downlink", "1000"}, {"qos_type", "0"},    {"svqos_aqd", "sfq"},
    {"svqos_svcs", "game tcp 5010 10 | bulk tcp 5040:5049 40 |"}, {"svqos_pkts", "ICMP | ACK |"},
};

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
    EXPECT_TRUE(has(q, "qdisc htb 1: dev vlan2 root")) << q;
    EXPECT_TRUE(has(q, "qdisc htb 1: dev ifb0 root")) << q;
    EXPECT_TRUE(has(q, "qdisc ingress ffff: dev vlan2")) << q;
    EXPECT_TRUE(has(q, "qdisc pfifo 10: dev vlan2 parent 1:10")) << q;
    std::string mangle = sb.iptables_save("mangle");
    EXPECT_TRUE(has(mangle, "-A FILTER_OUT -m mark --mark 0xa/0xffff -j CLASSIFY --set-class 0001:0010")) << mangle;

    // unclassified traffic: the link rates, each way
    double up = uplink(sb, 5030, 500000);
    printf("uplink %.0f kbit/s\n", up);
    EXPECT_NEAR_RATE(up, 2000);
    double down = downlink(sb, 5031, 250000);
    printf("downlink %.0f kbit/s\n", down);
    EXPECT_NEAR_RATE(down, 1000);

    // a class-10 port lands in 1:10 both ways; the unmarked flows did not
    long up10 = class_bytes(sb, "vlan2", "1:10"), down10 = class_bytes(sb, "ifb0", "1:10");
    EXPECT_LT(up10, 50000);
    EXPECT_LT(down10, 50000);
    EXPECT_GT(class_bytes(sb, "vlan2", "1:30"), 500000);
    EXPECT_GT(class_bytes(sb, "ifb0", "1:30"), 250000);
    uplink(sb, 5010, 200000);
    downlink(sb, 5010, 100000);
    EXPECT_GT(class_bytes(sb, "vlan2", "1:10") - up10, 200000);
    EXPECT_GT(class_bytes(sb, "ifb0", "1:10") - down10, 100000);
}

TEST(ShapingSandbox, RestartAppliesANewRateAndDisablingLeavesNoQdisc)
{
    Sandbox sb;
    router(sb, shaping);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    sb.nvram_set("wshaper_uplink", "1000");
    auto r = sb.run("service firewall restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string c = sb.run("tc class show dev vlan2").out;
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
