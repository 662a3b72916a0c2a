// OpenVPN with the real daemon over tun: router A (the sandbox's own
// namespace) runs the server, router B (namespace "rb", with its own /tmp
// and so its own settings store) the client, each from the files our
// program generated; certificates are made with openssl here. A LAN PC
// (namespace "pc") sits behind router B.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A CA, a server and a client certificate (EC keys: fast to make).
const char PKI[] = R"(set -e
mkdir -p /pki && cd /pki
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -subj /CN=test-ca -days 30 2>/dev/null
printf 'extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n' > srv.ext
printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n' > cl.ext
for n in srv cl; do
  openssl req $ec -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null
  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 30 -extfile $n.ext 2>/dev/null
done
openvpn --genkey secret static.key
)";

// Router B: the command runs in namespace rb with B's own /tmp.
const char ON_B[] = "#!/bin/sh\nexec ip netns exec rb sh -c 'mount --bind /rb/tmp /tmp && exec \"$@\"' sh \"$@\"\n";

struct Net {
    Sandbox sb;
    Net()
    {
        sb.sh(PKI);
        sb.write("/usr/local/bin/onb", ON_B, 0755);
        sb.sh("mkdir -p /rb/tmp");
        sb.add_netns("rb");
        sb.veth("vlan2", "rb", "eth0");
        sb.add_netns("pc");
        sb.sh("ip addr add 10.0.0.1/24 dev vlan2 && ip -n rb addr add 10.0.0.2/24 dev eth0");
        sb.sh("ip -n rb link add lan0 type veth peer name eth0 netns pc && ip -n rb link set lan0 up && "
              "ip -n pc link set eth0 up && ip -n pc link set lo up && ip -n rb addr add 192.168.5.1/24 dev lan0 && "
              "ip -n pc addr add 192.168.5.10/24 dev eth0 && ip -n pc addr add 192.168.5.11/24 dev eth0 && "
              "ip -n pc route add default via 192.168.5.1 && ip netns exec rb sysctl -qw net.ipv4.ip_forward=1 && "
              "ip route add 192.168.5.0/24 via 10.0.0.2 && ip -n rb route add default via 10.0.0.1 && "
              "ip addr add 10.99.0.1/32 dev lo");
        // B's WAN and its upstream DNS list before the tunnel.
        b_set({{"wan_proto", "static"},
               {"wan_ifname", "eth0"},
               {"wan_ipaddr", "10.0.0.2"},
               {"wan_gateway", "10.0.0.1"},
               {"wan_netmask", "255.255.255.0"}});
        b("echo 'nameserver 10.0.0.53' > /tmp/resolv.dnsmasq");
    }
    std::string b(const std::string &line)
    {
        auto r = sb.exec({"onb", "sh", "-c", line});
        EXPECT_TRUE(r.ok()) << line << "\n" << describe(r);
        return r.out;
    }
    // Settings of router B, each value exactly as given.
    void b_set(const sandbox::Env &pairs)
    {
        for (const auto &[k, v] : pairs) {
            sb.write("/rb/val", v);
            b("nvram set " + k + "=\"$(cat /rb/val)\"");
        }
    }
    sandbox::Result b_run(const std::string &line) { return sb.exec({"onb", "sh", "-c", line}); }

    void server(const sandbox::Env &extra = {})
    {
        sb.nvram_set({{"openvpn_enable", "1"},
                      {"openvpn_onwan", "0"},
                      {"openvpn_switch", "1"},
                      {"openvpn_port", "1194"},
                      {"openvpn_proto", "udp"},
                      {"openvpn_tuntap", "tun"},
                      {"openvpn_net", "10.8.0.0"},
                      {"openvpn_tunmask", "255.255.255.0"},
                      {"openvpn_dh_btn", "1"},
                      {"openvpn_tls_btn", "0"},
                      {"openvpn_auth", "SHA256"},
                      {"openvpn_dc1", "AES-256-GCM"},
                      {"openvpn_dc3", "CHACHA20-POLY1305"},
                      {"openvpn_lzo", "off"},
                      {"openvpn_scramble", "off"},
                      {"openvpn_tlscip", "0"},
                      {"openvpn_dupcn", "0"},
                      {"openvpn_proxy", "0"},
                      {"openvpn_mit", "1"},
                      {"openvpn_allowcnwan", "1"},
                      {"openvpn_enuserpass", "1"},
                      {"openvpn_userpassnum", "2"},
                      {"openvpn_userpass", "alice=s3cret bob=x=y"},
                      {"openvpn_config", "push \"dhcp-option DNS 10.8.0.1\"\npush \"dhcp-option DNS 10.0.0.53;reboot\""},
                      {"wan_proto", "static"},
                      {"wan_ifname", "vlan2"}});
        sb.sh("nvram set openvpn_ca=\"$(cat /pki/ca.crt)\" && nvram set openvpn_crt=\"$(cat /pki/srv.crt)\" && "
              "nvram set openvpn_key=\"$(cat /pki/srv.key)\"");
        sb.nvram_set(extra);
    }
    void client(const sandbox::Env &extra = {})
    {
        b_set({{"openvpncl_enable", "1"},       {"openvpncl_remoteip", "10.0.0.1"}, {"openvpncl_remoteport", "1194"},
               {"openvpncl_proto", "udp"},      {"openvpncl_tuntap", "tun"},        {"openvpncl_auth", "SHA256"},
               {"openvpncl_dc1", "AES-256-GCM"}, {"openvpncl_upauth", "1"},         {"openvpncl_user", "alice"},
               {"openvpncl_pass", "s3cret"},    {"openvpncl_certtype", "1"},        {"openvpncl_lzo", "off"},
               {"openvpncl_scramble", "off"},   {"openvpncl_tlscip", "0"},          {"openvpncl_fw", "0"},
               {"openvpncl_nat", "1"}});
        b("nvram set openvpncl_ca=\"$(cat /pki/ca.crt)\" && nvram set openvpncl_client=\"$(cat /pki/cl.crt)\" && "
          "nvram set openvpncl_key=\"$(cat /pki/cl.key)\"");
        b_set(extra);
    }
    bool b_wait(const std::string &cond, int seconds = 20)
    {
        return sb.wait_until("onb sh -c '" + cond + "'", seconds);
    }
};

} // namespace

TEST(OpenvpnTunnel, ServerAndClientConnectPushDnsAndStopRestores)
{
    Net n;
    Sandbox &sb = n.sb;
    n.server();
    auto r = sb.run("service openvpnserversys start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("pidof openvpnserver >/dev/null")) << sb.syslog();
    EXPECT_EQ(sb.sh("stat -c '%a %U' /tmp/openvpn /tmp/openvpn/key.pem /tmp/openvpn/openvpn-auth"),
              "700 root\n600 root\n600 root\n");
    EXPECT_EQ(sb.sh("readlink /tmp/openvpn/openvpnserver"), "/usr/sbin/openvpn\n");
    // The stored user list holds no password in the clear.
    EXPECT_FALSE(has(sb.read("/tmp/openvpn/openvpn-auth"), "s3cret"));

    n.client();
    r = n.b_run("service openvpn start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(n.b_wait("ip -4 addr show dev tun1 | grep -q 10.8.0.")) << sb.syslog();
    EXPECT_TRUE(n.b_wait("busybox ping -c1 -W1 10.8.0.1 >/dev/null")) << sb.syslog();

    // The server's firewall script ran.
    std::string nat = sb.iptables_save("nat");
    EXPECT_TRUE(has(nat, "-A POSTROUTING -s 10.8.0.0/24 -o vlan2 -j MASQUERADE")) << nat;
    std::string raw = sb.iptables_save("raw");
    EXPECT_TRUE(has(raw, "-A PREROUTING -d 10.8.0.0/24 ! -i tun2 -j DROP")) << raw;
    EXPECT_EQ(sb.nvram_get("dnsmasq_addifvpn"), "tun2");
    // The client's: masquerading into the tunnel.
    ASSERT_TRUE(n.b_wait("[ -f /tmp/openvpncl_fw.sh ]")) << sb.syslog();
    EXPECT_TRUE(has(n.b("iptables-save -t nat"), "-A POSTROUTING -o tun1 -j MASQUERADE"));
    EXPECT_TRUE(has(n.b("iptables-save -t filter"), "-A FORWARD -i tun1 -m state --state NEW -j ACCEPT"));

    // The pushed server reached the DNS server's upstream list; the one
    // carrying a command did not, and ran nothing.
    ASSERT_TRUE(n.b_wait("grep -q 10.8.0.1 /tmp/resolv.dnsmasq")) << sb.syslog();
    EXPECT_EQ(n.b("cat /tmp/resolv.dnsmasq"), "nameserver 10.8.0.1\n");
    EXPECT_EQ(n.b("nvram get openvpn_get_dns"), "10.8.0.1 \n");
    EXPECT_EQ(n.b("cat /tmp/resolv.dnsmasq_isp"), "nameserver 10.0.0.53\n");

    // Stop on both sides restores everything and removes the files.
    r = n.b_run("service openvpn stop");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_FALSE(n.b_run("pidof openvpn").ok());
    EXPECT_EQ(n.b("cat /tmp/resolv.dnsmasq"), "nameserver 10.0.0.53\n");
    EXPECT_EQ(n.b("nvram get openvpn_get_dns"), "");
    EXPECT_FALSE(has(n.b("iptables-save -t nat"), "tun1"));
    EXPECT_EQ(n.b("ls /tmp/openvpncl; ls /tmp/openvpncl_fw.sh 2>&1 | grep -c 'No such'"), "1\n");

    r = sb.run("service openvpnserversys stop");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_FALSE(sb.run("pidof openvpnserver").ok());
    EXPECT_FALSE(has(sb.iptables_save("nat"), "10.8.0.0"));
    EXPECT_FALSE(has(sb.iptables_save("raw"), "tun2"));
    EXPECT_EQ(sb.nvram_get("dnsmasq_addifvpn"), "");
    // Only the daemon's address pool memory stays.
    EXPECT_EQ(sb.sh("ls -A /tmp/openvpn /tmp/openvpn/ccd; [ -e /tmp/openvpnsrv_fw.sh ] || echo gone"),
              "/tmp/openvpn:\nccd\nip-pool\n\n/tmp/openvpn/ccd:\ngone\n");
    EXPECT_FALSE(sb.exists("/tmp/pwned"));
}

// The login check: exact user and password only, however the client's
// user name is built.
TEST(OpenvpnTunnel, AuthenticationTable)
{
    Net n;
    Sandbox &sb = n.sb;
    // An entry without its '=' may be a password alone: left out, and
    // nothing of it reaches the log.
    // A data cipher the daemon does not know is left out, not the server.
    n.server({{"openvpn_userpassnum", "3"}, {"openvpn_userpass", "alice=s3cret Dave0pw99 bob=x=y"},
              {"openvpn_dc2", "NO-SUCH-CIPHER"}});
    ASSERT_TRUE(sb.run("service openvpnserver start").ok());
    ASSERT_TRUE(sb.wait_until("pidof openvpnserver >/dev/null")) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "malformed entry of openvpn_userpass skipped")) << sb.syslog();
    EXPECT_FALSE(has(sb.syslog(), "Dave0pw99")) << sb.syslog();
    struct Case {
        const char *user, *password;
        int status;
    } cases[] = {
        {"alice", "s3cret", 0},
        {"bob", "x=y", 0},
        {"alice", "wrong", 1},
        {"alice", "*", 1},
        {"alice", "s*", 1},
        {"alice", "", 1},
        {"alice", "s3cret ", 1},
        {"alic", "s3cret", 1},
        {"", "s3cret", 1},
        {"*", "s3cret", 1},
        {"x' || $1 ~ /./ { print \"s3cret\" } #", "s3cret", 1},
        {"-v usr=alice", "s3cret", 1},
        {"alice\nalice", "s3cret", 1},
    };
    for (const auto &c : cases) {
        auto r = sb.exec({"/bin/sh", "/tmp/openvpn/quickAuth.sh"}, {{"username", c.user}, {"password", c.password}});
        EXPECT_EQ(r.status, c.status) << "user '" << c.user << "' password '" << c.password << "'";
    }
    EXPECT_FALSE(sb.exists("/tmp/pwned"));

    // Through the real daemon: the right password connects, a wrong one
    // and a wildcard are refused.
    for (const char *pw : {"wrong", "*", "s*"}) {
        n.client({{"openvpncl_pass", pw}});
        n.b("logger -t test attempt; service openvpn start");
        EXPECT_TRUE(sb.wait_until("grep -q 'AUTH_FAILED' /var/log/messages && sed -n '/test: attempt/,$p' "
                                  "/var/log/messages | grep -q AUTH_FAILED"))
            << pw << "\n" << sb.syslog();
        EXPECT_FALSE(n.b_run("ip addr show dev tun1 | grep -q 10.8.0.").ok()) << pw;
        n.b("service openvpn stop");
    }
    n.client({{"openvpncl_pass", "s3cret"}});
    n.b("service openvpn start");
    EXPECT_TRUE(n.b_wait("busybox ping -c1 -W1 10.8.0.1 >/dev/null")) << sb.syslog();
    EXPECT_EQ(sb.sh("stat -c '%a %U' /rb/tmp/openvpncl /rb/tmp/openvpncl/credentials"), "700 root\n600 root\n");
    n.b("service openvpn stop");

    // A line break in the password would make a third line of the file: it
    // is not written, and the log names the setting.
    n.client({{"openvpncl_pass", "s3cret\nalice"}});
    n.b("service openvpn start");
    EXPECT_FALSE(sb.exists("/rb/tmp/openvpncl/credentials"));
    EXPECT_TRUE(has(sb.syslog(), "openvpncl_pass")) << sb.syslog();
    n.b("service openvpn stop");
}

// Policy routing: only listed sources use table 10; hostile lines create
// no file and no rule. The kill switch holds while the tunnel is down,
// also after the daemon died, and goes with the stop.
TEST(OpenvpnTunnel, PolicyRoutingAndKillSwitch)
{
    Net n;
    Sandbox &sb = n.sb;
    n.server();
    ASSERT_TRUE(sb.run("service openvpnserver start").ok());
    n.client({{"openvpncl_spbr", "1"},
              {"openvpncl_splitdns", "1"},
              {"openvpncl_route", "192.168.5.10\n# a comment\n10.0.0.300\n192.168.5.0/33\n192.168.5.0/0\n"
                                  "192.168.5.11; touch /tmp/pwned\n$(touch /tmp/pwned2)\n"
                                  "from 192.168.5.12 to `touch /tmp/pwned3`\niif br1"}});
    n.b("service openvpn start");
    ASSERT_TRUE(n.b_wait("ip route show table 10 | grep -q '^0.0.0.0/1'")) << sb.syslog();
    std::string rules = n.b("ip rule show");
    EXPECT_TRUE(has(rules, "from 192.168.5.10 lookup 10")) << rules;
    EXPECT_TRUE(has(rules, "from all iif br1 ")) << rules;
    EXPECT_FALSE(has(rules, "192.168.5.11")) << rules;
    EXPECT_FALSE(has(rules, "192.168.5.12")) << rules;
    EXPECT_FALSE(has(rules, "192.168.5.0")) << rules;
    EXPECT_EQ(n.b("cat /tmp/openvpncl/policy_ips"), "192.168.5.10\niif br1\n");
    EXPECT_TRUE(has(sb.syslog(), "ip rule 10.0.0.300 has NO valid IP address, not added to table 10"));
    // The listed source goes through the tunnel, the other one through the WAN.
    EXPECT_TRUE(has(n.b("ip route get 10.99.0.1 from 192.168.5.10 iif lan0"), "dev tun1"));
    EXPECT_TRUE(has(n.b("ip route get 10.99.0.1 from 192.168.5.11 iif lan0"), "dev eth0"));
    EXPECT_EQ(n.b("ls /tmp/pwned* 2>/dev/null; ls /rb/tmp/pwned* 2>/dev/null; true"), "");
    EXPECT_FALSE(sb.exists("/tmp/pwned"));
    // Split DNS: the listed source asks the tunnel's server; the router's
    // own upstream list stays.
    ASSERT_TRUE(n.b_wait("iptables-save -t nat | grep -q DNAT")) << sb.syslog();
    std::string nat = n.b("iptables-save -t nat");
    EXPECT_TRUE(has(nat, "-A PREROUTING -s 192.168.5.10/32 -p udp -m udp --dport 53 -j DNAT --to-destination 10.8.0.1")) << nat;
    EXPECT_TRUE(has(nat, "-A PREROUTING -s 192.168.5.10/32 -p tcp -m tcp --dport 53 -j DNAT --to-destination 10.8.0.1")) << nat;
    EXPECT_TRUE(has(nat, "-A PREROUTING -i br1 -p udp -m udp --dport 53 -j DNAT --to-destination 10.8.0.1")) << nat;
    EXPECT_EQ(n.b("cat /tmp/resolv.dnsmasq"), "nameserver 10.0.0.53\n");
    n.b("service openvpn stop");
    EXPECT_FALSE(has(n.b("iptables-save -t nat"), "DNAT"));
    EXPECT_FALSE(has(n.b("ip rule show"), "lookup 10"));
    EXPECT_EQ(n.b("ip route show table 10"), "");

    // The general kill switch, with the server gone (the tunnel is down).
    sb.sh("service openvpnserver stop");
    EXPECT_TRUE(sb.run_in("pc", "busybox ping -c1 -W1 10.0.0.1 >/dev/null").ok());
    n.client({{"openvpncl_spbr", "0"}, {"openvpncl_route", ""}, {"openvpncl_killswitch", "1"}});
    n.b("service openvpn start");
    EXPECT_TRUE(has(n.b("iptables-save -t filter"), "-A FORWARD -o eth0 -j DROP"));
    EXPECT_FALSE(sb.run_in("pc", "busybox ping -c1 -W1 10.0.0.1 >/dev/null").ok());
    // The daemon dies: the switch holds.
    n.b("kill -9 $(pidof openvpn)");
    ASSERT_TRUE(n.b_wait("! pidof openvpn >/dev/null"));
    EXPECT_FALSE(sb.run_in("pc", "busybox ping -c1 -W1 10.0.0.1 >/dev/null").ok());
    EXPECT_TRUE(has(n.b("iptables-save -t filter"), "-A FORWARD -o eth0 -j DROP"));
    // Stopping the dead client still removes it.
    n.b("service openvpn stop");
    EXPECT_FALSE(has(n.b("iptables-save -t filter"), "-j DROP"));
    EXPECT_TRUE(sb.run_in("pc", "busybox ping -c1 -W1 10.0.0.1 >/dev/null").ok());

    // PBR with the kill switch: a prohibit route keeps the sources off the WAN.
    n.client({{"openvpncl_spbr", "1"},
              {"openvpncl_route", "192.168.5.10"},
              {"openvpncl_killswitch", "1"},
              {"openvpncl_remoteip", "10.0.0.99"}});
    n.b("service openvpn start");
    // No tunnel comes up: table 10 is what the start made, the prohibit
    // route and the main table's LAN route with its source and scope.
    std::string t10 = n.b("ip route show table 10");
    EXPECT_TRUE(has(t10, "prohibit default")) << t10;
    EXPECT_TRUE(has(t10, "192.168.5.0/24 dev lan0 proto kernel scope link src 192.168.5.1")) << t10;
    EXPECT_FALSE(has(n.b("iptables-save -t filter"), "-j DROP"));
    EXPECT_FALSE(sb.run_in("pc", "busybox ping -I 192.168.5.10 -c1 -W1 10.99.0.1 >/dev/null").ok());
    EXPECT_TRUE(sb.run_in("pc", "busybox ping -I 192.168.5.11 -c1 -W1 10.99.0.1 >/dev/null").ok());
    n.b("service openvpn stop");
}

// A static key: a point-to-point link started for real on both sides.
TEST(OpenvpnTunnel, StaticKeyLink)
{
    Net n;
    Sandbox &sb = n.sb;
    n.server({{"openvpn_tls_btn", "2"}, {"openvpn_enuserpass", "0"}, {"openvpn_config", ""}, {"openvpn_cipher", "AES-256-CBC"}});
    sb.sh("nvram set openvpn_static=\"$(cat /pki/static.key)\"");
    ASSERT_TRUE(sb.run("service openvpnserver start").ok());
    std::string conf = sb.read("/tmp/openvpn/openvpn.conf");
    EXPECT_FALSE(has(conf, "server ")) << conf;
    EXPECT_FALSE(has(conf, "tls-server")) << conf;
    ASSERT_TRUE(sb.wait_until("pidof openvpnserver >/dev/null")) << sb.syslog();
    n.client({{"openvpncl_tls_btn", "2"},
              {"openvpncl_cipher", "AES-256-CBC"},
              {"openvpncl_upauth", "0"},
              {"openvpncl_config", "topology subnet\nifconfig 10.8.0.2 255.255.255.0"}});
    n.b("nvram set openvpncl_static=\"$(cat /pki/static.key)\"");
    n.b("service openvpn start");
    EXPECT_FALSE(has(n.b("cat /tmp/openvpncl/openvpn.conf"), "client\n"));
    EXPECT_TRUE(n.b_wait("busybox ping -c1 -W1 10.8.0.1 >/dev/null")) << sb.syslog();
    n.b("service openvpn stop");
    sb.sh("service openvpnserver stop");
}
