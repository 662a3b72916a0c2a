// The router of the firewall's sandbox tests and the peers around it: the
// settings, the links, one-shot servers and clients.
#pragma once
#include "defaults.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A router with a LAN bridge br0 (port vlan1, one host 192.168.1.10 in
// namespace "lan") and a WAN vlan2 10.0.0.2/24 towards namespace "isp"
// (10.0.0.1, which has no route back to the LAN).
void router(Sandbox &sb, const sandbox::Env &extra = {})
{
    sandbox::Env env;
    for (const nvram_default *d = firewall_defaults; d->name; d++)
        env.emplace_back(d->name, d->value);
    const sandbox::Env base = {
        {"lan_ifname", "br0"},     {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"},     {"wan_ifname", "vlan2"},       {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"vlan1_bridged", "1"},
        {"vlan2_bridged", "1"},    {"sshd_port", "22"},           {"dnsmasq_enable", "1"},
        {"sshd_enable", "1"},      {"telnetd_enable", "1"},
    };
    env.insert(env.end(), base.begin(), base.end());
    env.insert(env.end(), extra.begin(), extra.end());
    sb.nvram_set(env);
    sb.add_netns("isp");
    sb.add_netns("lan");
    sb.veth("vlan2", "isp", "eth0");
    sb.veth("vlan1", "lan", "eth0");
    sb.sh("ip addr add 10.0.0.2/24 dev vlan2 && ip link add br0 type bridge && ip link set vlan1 master br0 && "
          "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up && ip route add default via 10.0.0.1");
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 10.0.0.1/24 dev eth0").ok());
    ASSERT_TRUE(sb.run_in("lan", "ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1").ok());
}

// TCP servers on the given ports (IPv4 and IPv6, every address) and UDP
// receivers ("udp:PORT:LOG") noting every sender.
const char *const dual_servers_py = R"(import socket,sys,threading
def tcp(port):
    s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
    s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)
    s.bind(('::',port)); s.listen(64)
    while True:
        c,a=s.accept(); c.close()
def udp(port,log):
    s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM); s.bind(('::',port))
    while True:
        d,a=s.recvfrom(100)
        with open(log,'a') as f: f.write(a[0]+' '+str(a[1])+'\n')
for arg in sys.argv[1:]:
    kind,port=arg.split(':')[:2]
    if kind=='tcp': threading.Thread(target=tcp,args=(int(port),),daemon=True).start()
    else: threading.Thread(target=udp,args=(int(port),arg.split(':')[2]),daemon=True).start()
open('/var/tmp/up-'+sys.argv[1].split(':')[1],'w').close()
threading.Event().wait()
)";

// One-shot TCP server that answers with the address it sees the client at.
inline const char *server(int port)
{
    static std::string line;
    line = "python3 -c \"import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('',"
           + std::to_string(port) + "))\ns.listen()\nc,a=s.accept()\nc.sendall(a[0].encode())\nc.close()\"";
    return line.c_str();
}

// Connects (retrying while the server comes up); prints what it answered.
inline std::string client(Sandbox &sb, const std::string &ns, const std::string &addr, int port)
{
    std::string cmd = "python3 -c \"import socket,time\nfor i in range(100):\n  try:\n    s=socket.create_connection(('" +
                      addr + "'," + std::to_string(port) +
                      "),timeout=2)\n    print(s.recv(100).decode()); break\n  except OSError:\n    time.sleep(0.05)\"";
    return sb.run_in(ns, cmd).out;
}

// iptables-save without its comments and chain counters.
inline std::string strip(const std::string &s)
{
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find('\n', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string line = s.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == ':')
            line = line.substr(0, line.find(" ["));
        out += line + "\n";
    }
    return out;
}

} // namespace
