// The RADIUS block run for real: the lines write_radius_block generates
// drive a wired 802.1X authenticator (hostapd -Dwired on one end of a veth
// pair), a second hostapd is the RADIUS server, and wpa_supplicant -Dwired
// on the other end logs in with PEAP/MSCHAPv2. The shared secret holds '#',
// '"' and a blank, so it only matches if it reaches the daemon whole. All
// in a network namespace of the test's own; test certificates are made by
// openssl at run time.
#include "wireless_support.h"

#include <csignal>
#include <ctime>

using namespace wifitest;

namespace {

Env env("wireless_radius");

const char SECRET[] = "se#cr\"et with blank";

// The parent generates and checks the block; everything that touches the network runs in a forked
// child. Its exit code carries the outcome back: 2 when the namespaces could not be set up, 1 when
// a check in it failed, 0 otherwise.
TEST(RadiusBlock, PeapLoginThroughAWiredAuthenticator)
{
    if (!f_exists("/usr/bin/openssl") || !f_exists("/usr/sbin/hostapd") || !f_exists("/usr/sbin/wpa_supplicant"))
        GTEST_SKIP() << "openssl, hostapd or wpa_supplicant missing";
    load({{"wan_proto", "disabled"},          {"lan_ipaddr", "127.0.0.1"},   {"wlan0_akm", "radius"},
          {"wlan0_radius_ipaddr", "127.0.0.1"}, {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", SECRET}});
    std::string block;
    ASSERT_EQ(write_radius_block(block, "wlan0"), 0);
    ASSERT_TRUE(has_line(block, std::string("auth_server_shared_secret=") + SECRET)) << block;
    ASSERT_TRUE(has_line(block, "own_ip_addr=127.0.0.1")) << block;

    const std::string d = env.store.root;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Private propagation has to come before the tmpfs: with shared mounts the new /run would
        // appear in the parent's mount namespace too. The empty /run keeps the daemons' run-time
        // files apart from those of the machine.
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) < 0)
            _exit(2);
        std::vector<pid_t> daemons;
        // A failed ASSERT_ returns from the function it stands in. Inside this lambda it ends just
        // the set-up, and control still reaches the kill loop and _exit below; written directly in
        // the test, it would let the child return into the test runner.
        auto body = [&]() {
            // A new network namespace starts with loopback down, and the RADIUS traffic goes over
            // 127.0.0.1.
            ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
            ASSERT_EQ(run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}), 0);
            ASSERT_EQ(run({"ip", "link", "set", "veth0", "up"}), 0);
            ASSERT_EQ(run({"ip", "link", "set", "veth1", "up"}), 0);
            // The certificate is self-signed, so one file serves as the server's certificate and
            // as the supplicant's CA.
            std::string key = d + "/server.key", cert = d + "/server.pem";
            ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.c_str(), "-out",
                           cert.c_str(), "-days", "2", "-subj", "/CN=radius.test"}),
                      0);

            write_file((d + "/clients").c_str(), std::string("127.0.0.1/32 ") + SECRET + "\n", 0600);
            // The first line admits alice to PEAP in the outer exchange; [2] marks the entry for
            // the exchange inside the tunnel, where the password is checked.
            write_file((d + "/users").c_str(), "\"alice\" PEAP\n\"alice\" MSCHAPV2 \"wonderland\" [2]\n", 0600);
            write_file((d + "/server.conf").c_str(),
                       "driver=none\nradius_server_clients=" + d + "/clients\nradius_server_auth_port=1812\n"
                       "eap_server=1\neap_user_file=" + d + "/users\nca_cert=" + cert + "\nserver_cert=" + cert +
                           "\nprivate_key=" + key + "\n",
                       0600);
            write_file((d + "/auth.conf").c_str(),
                       "interface=veth0\ndriver=wired\nlogger_stdout=-1\nlogger_stdout_level=2\n" + block, 0600);
            write_file((d + "/sta.conf").c_str(),
                       "ap_scan=0\nnetwork={\n\tkey_mgmt=IEEE8021X\n\teap=PEAP\n\tidentity=\"alice\"\n"
                       "\tpassword=\"wonderland\"\n\tca_cert=\"" + cert + "\"\n\tphase2=\"auth=MSCHAPV2\"\n"
                       "\teapol_flags=0\n}\n",
                       0600);

            daemons.push_back(start({"/usr/sbin/hostapd", (d + "/server.conf").c_str()}, d + "/server.out"));
            daemons.push_back(start({"/usr/sbin/hostapd", (d + "/auth.conf").c_str()}, d + "/auth.out"));
            // Both ends of the RADIUS link must be up before the supplicant starts, or its first
            // attempt could go unanswered and use up the wait below.
            ASSERT_TRUE(wait_for(d + "/server.out", "AP-ENABLED", 5000));
            ASSERT_TRUE(wait_for(d + "/auth.out", "AP-ENABLED", 5000));
            daemons.push_back(start({"/usr/sbin/wpa_supplicant", "-Dwired", "-iveth1", "-c", (d + "/sta.conf").c_str()},
                                    d + "/sta.out"));
            EXPECT_TRUE(wait_for(d + "/sta.out", "CTRL-EVENT-EAP-SUCCESS", 10000));
            EXPECT_TRUE(wait_for(d + "/auth.out", "IEEE 802.1X: authenticated - EAP type: 25 (PEAP)", 5000));
        };
        body();
        // kill with 0 or a negative pid signals a whole group of processes, so an entry that is no
        // real pid is passed over.
        for (pid_t p : daemons)
            if (p > 0)
                kill(p, SIGTERM);
        // The parent sees just the exit code, so the logs are printed here.
        if (::testing::Test::HasFailure()) {
            for (const char *f : {"/server.out", "/auth.out", "/sta.out"}) {
                std::string s;
                read_file((d + f).c_str(), s);
                fprintf(stderr, "==== %s\n%s\n", f, s.c_str());
            }
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "no namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
