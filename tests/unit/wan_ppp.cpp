// PPP links, pppd's hooks and the heartbeat login, in a throwaway router:
// the files written for pppd and xl2tpd, the hooks driven with pppd's
// environment on a link named ppp0, and hostile values of both.
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wan.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace wantest;

namespace {

// An empty part is found in any text, so a check made with one would prove nothing.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Counts newline characters, not lines of text: "a\nb" gives 1, because the last line has no
// newline of its own.
int lines_of(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Writes the pairs in list order, so the later of two equal keys wins. Settings that are not
// listed keep their values, and the tests below build on that: a second set_all changes a state
// rather than starting a new one.
void set_all(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    for (const auto &p : kv)
        nvram_set(p.first, p.second);
}

void shim(const char *name, const char *body)
{
    std::string path = std::string("/tmp/shims/") + name;
    write_file(path.c_str(), std::string("#!/bin/sh\necho \"${0##*/} $*\" >> /tmp/calls\n") + body, 0755);
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it points to; the
// planted link test depends on this. A missing path gives 0, which fails the file type tests and
// the comparisons with permission bits alike.
mode_t mode_of(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_mode : 0;
}

TEST(PppFiles, PptpOptions)
{
    in_router([] {
        set_all({{"wan_ipaddr", "10.0.0.2"}, {"ppp_demand", "0"}, {"ppp_idletime", "5"}});
        std::string t = pptp_options_text("vpn.isp.example", "u");
        EXPECT_TRUE(has(t, "defaultroute\nusepeerdns\npty 'pptp vpn.isp.example --localbind 10.0.0.2 --nolaunchpppd'\n"
                           "user 'u'\nmppe required,stateless\ndefault-asyncmap\n"))
            << t;

        // ppp_idletime still holds the 5 set above. It is in minutes and pppd wants seconds, so
        // switching ppp_demand on must give "idle 300", from 5 * 60.
        set_all({{"pptp_reorder", "0"}, {"pptp_synchronous", "1"}, {"pptp_encrypt", "0"}, {"ppp_demand", "1"},
                 {"mtu_enable", "1"}, {"wan_mtu", "1400"}, {"pptp_extraoptions", "refuse-eap"}});
        t = pptp_options_text("192.0.2.7", "o'b\\");
        EXPECT_TRUE(has(t, "pty 'pptp 192.0.2.7 --localbind 10.0.0.2 --nolaunchpppd --nobuffer --sync'\nsync\n"
                           "user 'o\\'b\\\\'\nmtu 1400\nidle 300\ndemand\npersist\n10.64.64.64:10.112.112.112\n"))
            << t;
        EXPECT_TRUE(has(t, "nomppe\nnoccp\n")) << t;
        // The extra options have to end the text. "refuse-eap\n" is 11 characters long, and the
        // size is tested first because t.size() - 11 would wrap round on a shorter text and make
        // compare throw.
        EXPECT_TRUE(t.size() > 11 && t.compare(t.size() - 11, 11, "refuse-eap\n") == 0) << t;

        // Before the DHCP underlay has an address there is none to bind to.
        nvram_set("wan_ipaddr", "");
        EXPECT_TRUE(has(pptp_options_text("vpn.isp.example", "u"), "pty 'pptp vpn.isp.example --nolaunchpppd"));

        // A server that is no host name never reaches the pty line, and the
        // file of an earlier start does not stay behind for pppd.
        write_file("/tmp/ppp/options.pptp", "old\n");
        // The first value would close the quotes of the pty line and add a plugin line, the second
        // would split into two words, the third is empty, and the last would be read by pptp as an
        // option.
        for (const char *bad : {"x' --nolaunchpppd\nplugin /tmp/evil.so", "a b", "", "-h"}) {
            // Only the first round meets the old file and shows that it is removed. The later
            // rounds show that a refused server does not create one.
            EXPECT_EQ(write_pptp_options(bad, "u"), -1) << bad;
            EXPECT_EQ(slurp("/tmp/ppp/options.pptp"), "<missing>") << bad;
        }
        nvram_set("ppp_demand", "1");
        // A hostile user name, unlike a hostile server, does not stop the write. Its newline comes
        // out as a backslash and the letter n inside the quotes, so the plugin text stays part of
        // the name on a single line.
        ASSERT_EQ(write_pptp_options("vpn.isp.example", "u\nplugin /tmp/evil.so"), 0);
        t = slurp("/tmp/ppp/options.pptp");
        EXPECT_TRUE(has(t, "user 'u\\nplugin /tmp/evil.so'\n")) << t;
        // readlink adds no terminating zero. The zeroed buffer, with one byte held back from the
        // size, keeps target a proper string for the comparison below.
        char target[64] = {};
        ASSERT_GT(readlink("/tmp/ppp/ip-down", target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/sbin/rc");
    });
}

TEST(PppFiles, L2tpConfiguration)
{
    in_router([] {
        // The flags are turned into words: 0 gives "no" and 1 gives "yes". The 7 shows that a
        // value other than 1 can also mean "yes".
        set_all({{"l2tp_server_name", "lns.isp.example"}, {"l2tp_server_ip", "192.0.2.9"}, {"l2tp_req_chap", "0"},
                 {"l2tp_ref_pap", "1"}, {"l2tp_req_auth", "7"}});
        EXPECT_EQ(xl2tpd_conf_text("user@isp"),
                  "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\ndebug state = no\n"
                  "debug tunnel = no\n[lac lns.isp.example]\nlns = 192.0.2.9\nrequire chap = no\nrefuse pap = yes\n"
                  "redial = yes\nredial timeout = 15\nrequire authentication = yes\nname = user@isp\n"
                  "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n");
        // A name that would end its line adds none: the line is left out.
        std::string t = xl2tpd_conf_text("u\n[lac evil]\nlns = 6.6.6.6");
        EXPECT_FALSE(has(t, "name")) << t;
        // The full text above has 17 lines, so leaving out the name line gives 16. Had the name
        // been written as it stands, its two newlines would have made 19.
        EXPECT_EQ(lines_of(t), 16) << t;

        // The whole text is compared, so the order of the options is pinned as well as their
        // values. The derived ones are "idle 120", from 2 minutes * 60, and the mtu and mru lines,
        // which both come from wan_mtu.
        set_all({{"mtu_enable", "1"}, {"wan_mtu", "1460"}, {"ppp_demand", "1"}, {"ppp_idletime", "2"},
                 {"l2tp_encrypt", "0"}, {"ipv6_enable", "1"}});
        EXPECT_EQ(l2tp_options_text("a'b"),
                  "mtu 1460\nmru 1460\ndefaultroute\nusepeerdns\nuser 'a\\'b'\nidle 120\nipcp-accept-remote\n"
                  "ipcp-accept-local\nnoipdefault\nconnect true\nktune\ndefault-asyncmap\ncrtscts\nnopcomp\n"
                  "refuse-eap\nnoaccomp\nnomppe\nnoccp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\n"
                  "lcp-echo-interval 30\nlcp-echo-adaptive\nlock\nnoauth\n+ipv6\nipv6 ,::123\n");
    });
}

TEST(PppFiles, DualAccessOptions)
{
    in_router([] {
        // ppp_demand is on for both calls below, so the second argument alone makes the
        // difference: with 1 the link persists and has no demand option, with 0 it dials on
        // demand.
        set_all({{"ppp_username", "u"}, {"ppp_passwd", "p"}, {"ppp_demand", "1"}, {"ipv6_enable", "1"}});
        std::string t = pppoe_options_text("vlan2", 1);
        EXPECT_FALSE(has(t, "connect true")) << t;
        EXPECT_FALSE(has(t, "demand")) << t;
        EXPECT_TRUE(has(t, "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\nipv6 ,\n")) << t;
        EXPECT_FALSE(has(t, "+ipv6")) << t;
        EXPECT_TRUE(has(pppoe_options_text("vlan2", 0), "demand\n"));
    });
}

// /tmp/ppp holds the passwords: root's own directory, whatever stood there.
TEST(PppFiles, DirectoryAndSecretsNeverFollowAPlantedLink)
{
    in_router([] {
        mkdir("/tmp/elsewhere", 0777);
        // The link is planted before anything has made /tmp/ppp, so the first write must replace
        // it with a real directory. Writing through it would leave the secrets in /tmp/elsewhere,
        // which is open to all.
        symlink("/tmp/elsewhere", "/tmp/ppp");
        ASSERT_EQ(write_ppp_secrets("u", "p"), 0);
        EXPECT_TRUE(S_ISDIR(mode_of("/tmp/ppp")));
        // The mask 07777 takes in the setuid, setgid and sticky bits, so a directory with one of
        // those set would fail here too.
        EXPECT_EQ(mode_of("/tmp/ppp") & 07777, 0755u);
        EXPECT_EQ(mode_of("/tmp/ppp/pap-secrets") & 0777, 0600u);
        EXPECT_EQ(slurp("/tmp/elsewhere/pap-secrets"), "<missing>");

        // Second case: the directory is real but its mode has been loosened, and one of the files
        // in it is now a link. The link's target does not exist, so an open that followed it would
        // create "stolen", and its absence proves that the link was replaced.
        chmod("/tmp/ppp", 0777);
        unlink("/tmp/ppp/chap-secrets");
        symlink("/tmp/elsewhere/stolen", "/tmp/ppp/chap-secrets");
        ASSERT_EQ(write_ppp_secrets("u", "p"), 0);
        EXPECT_EQ(mode_of("/tmp/ppp") & 07777, 0755u);
        EXPECT_TRUE(S_ISREG(mode_of("/tmp/ppp/chap-secrets")));
        EXPECT_EQ(slurp("/tmp/elsewhere/stolen"), "<missing>");
    });
}

TEST(Xl2tpdControl, NeverWaitsForAReader)
{
    in_router([] {
        take_log();
        // There is no control file yet, so the command has nowhere to go and the call fails at
        // once.
        EXPECT_EQ(xl2tpd_control("c lns"), -1);
        mkdir("/var/run/xl2tpd", 0755);
        ASSERT_EQ(mkfifo("/var/run/xl2tpd/l2tp-control", 0600), 0);
        // Opening a FIFO for writing normally blocks until someone opens it for reading. Here
        // nobody does, so the call has to give up with -1; a blocking open would hang the test at
        // this line.
        EXPECT_EQ(xl2tpd_control("c lns"), -1);
        EXPECT_TRUE(has(take_log(), "no xl2tpd reads it"));

        // With a reader the command arrives as one line.
        int rd = open("/var/run/xl2tpd/l2tp-control", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        set_all({{"wan_proto", "l2tp"}, {"l2tp_server_name", "lns.isp.example"}});
        start_force_to_dial();
        char buf[64] = {};
        // The command is "c ", 2 bytes, then the server name, 15, and a newline, 1: 18 in all.
        EXPECT_EQ(read(rd, buf, sizeof buf - 1), 18);
        EXPECT_STREQ(buf, "c lns.isp.example\n");
        // The newline in this name would turn one command into two, the second of them "d lns".
        // Nothing at all may be written for it.
        nvram_set("l2tp_server_name", "lns\nd lns");
        start_force_to_dial();
        // An empty FIFO reads as 0 when no writer has it open and as -1 when one has. Both mean
        // that no command came, so the test is for less than 1.
        EXPECT_LT(read(rd, buf, sizeof buf - 1), 1);
        close(rd);
    });
}

// pppd's environment for a link named ppp0.
const std::vector<std::pair<const char *, const char *>> link_env = {
    {"IFNAME", "ppp0"},     {"IPLOCAL", "10.64.0.2"}, {"IPREMOTE", "10.64.0.1"}, {"DNS1", "192.0.2.53"},
    {"DNS2", "192.0.2.54"}, {"AC_NAME", "BRAS 1"},    {"SRV_NAME", "fast"},      {"MTU", "1492"}};

void set_env(const std::vector<std::pair<const char *, const char *>> &env)
{
    // The environment outlives each hook call within a test, so the names are cleared before the
    // new ones are set. Otherwise the DNS1 of link_env would still be there when a case gives DNS2
    // alone. A variable that a test newly uses has to be added to this list.
    for (const char *k : {"IFNAME", "IPLOCAL", "IPREMOTE", "DNS1", "DNS2", "AC_NAME", "SRV_NAME", "MTU", "BYTES_RCVD",
                          "BYTES_SENT"})
        unsetenv(k);
    for (const auto &p : env)
        setenv(p.first, p.second, 1);
}

// Calls an applet's main function in this process, the way a program would be started: args[0] is
// the applet name, argc is the number of args, and argv ends with a null pointer that argc does
// not count. The const is cast away only to fit the signature; the texts are literals and must not
// be written to.
int hook(int (*fn)(int, char **), std::vector<const char *> args)
{
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return fn(static_cast<int>(args.size()), argv.data());
}

void ppp_router(void)
{
    // No tun device in this root (the sandbox's system test has one): a
    // veth stands in for the PPP link.
    make_veth("ppp0", "peer0");
    make_veth("vlan2", "isp0");
    set_all({{"wan_proto", "pppoe"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"}, {"wan_ipaddr", "0.0.0.0"}});
    // The hooks keep the link marker, /tmp/ppp/link, in this directory.
    mkdir("/tmp/ppp", 0755);
}

TEST(PppHooks, UpAndDownOnPpp0)
{
    in_router([] {
        ppp_router();
        nvram_set("wan_ipaddr", "192.0.2.200");
        set_env(link_env);
        EXPECT_EQ(hook(ipup_main, {"ip-up", "ppp0", "/dev/ppp", "0"}), 0);
        EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr_buf"), "192.0.2.200");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.64.0.2");
        // A PPP link has one peer and no subnet, so the mask covers the single address; the
        // interface shows the same as /32.
        EXPECT_STREQ(nvram_safe_get("wan_netmask"), "255.255.255.255");
        EXPECT_STREQ(nvram_safe_get("wan_gateway"), "10.64.0.1");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "192.0.2.53 192.0.2.54");
        EXPECT_STREQ(nvram_safe_get("pppoe_ifname"), "ppp0");
        EXPECT_STREQ(nvram_safe_get("pppd_pppifname"), "ppp0");
        // The access concentrator's name arrives as "BRAS 1", and the space is dropped before it
        // is stored.
        EXPECT_STREQ(nvram_safe_get("ppp_get_ac"), "BRAS1");
        EXPECT_STREQ(nvram_safe_get("ppp_get_srv"), "fast");
        EXPECT_STREQ(nvram_safe_get("wan_run_mtu"), "1492");
        EXPECT_EQ(get_ipfrominterface("ppp0"), "10.64.0.2/32");
        std::string r = run_out({"ip", "-4", "route", "show", "default"});
        EXPECT_TRUE(has(r, "default via 10.64.0.1 dev ppp0")) << r;
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
        EXPECT_NE(slurp("/tmp/.wanuptime"), "<missing>");

        // DNS servers: each alone when the other is missing.
        set_env({{"IFNAME", "ppp0"}, {"DNS2", "192.0.2.54"}});
        hook(ipup_main, {"ip-up", "ppp0"});
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "192.0.2.54");
        // ip-up appends the interface name to the marker instead of rewriting it. With no ip-down
        // between the two calls, the name stands there twice.
        EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0ppp0");
        set_env({{"IFNAME", "ppp0"}, {"DNS1", "192.0.2.53"}});
        hook(ipup_main, {"ip-up", "ppp0"});
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "192.0.2.53");

        // The tunnels keep the link's address apart from the underlay's.
        for (const char *proto : {"pptp", "l2tp"}) {
            set_all({{"wan_proto", proto}, {"wan_ipaddr", "10.77.0.2"}});
            set_env(link_env);
            hook(ipup_main, {"ip-up", "ppp0"});
            EXPECT_STREQ(nvram_safe_get(strprintf("%s_get_ip", proto).c_str()), "10.64.0.2") << proto;
            EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.77.0.2") << proto;
            EXPECT_STREQ(nvram_safe_get("wan_ipaddr_buf"), "10.77.0.2") << proto;
        }
        nvram_set("wan_proto", "pppoe");

        // Down: the marker goes, the totals add up in 64 bits.
        set_all({{"ppp_traffic", "1"}, {"ppp_byte_in", "5000000000"}, {"ppp_byte_out", "7"}});
        set_env({{"IFNAME", "ppp0"}, {"BYTES_RCVD", "1000"}, {"BYTES_SENT", "1x"}});
        take_log();
        EXPECT_EQ(hook(ipdown_main, {"ip-down", "ppp0"}), 1);
        EXPECT_EQ(slurp("/tmp/ppp/link"), "<missing>");
        EXPECT_STREQ(nvram_safe_get("ppp_byte_in"), "5000001000");
        EXPECT_STREQ(nvram_safe_get("ppp_byte_out"), "7");
        EXPECT_TRUE(has(take_log(), "dropped BYTES_SENT"));
        EXPECT_GT(std::stol(nvram_safe_get("ppp_byte_stamp")), 1087818159L);
        EXPECT_STREQ(nvram_safe_get("pppoe_ifname"), "");
        EXPECT_STREQ(nvram_safe_get("pppd_pppifname"), "");

        // On demand the listener waits for the next outgoing traffic.
        unlink("/tmp/calls");
        nvram_set("ppp_demand", "1");
        hook(ipdown_main, {"ip-down", "ppp0"});
        // Looks up to 100 times, 10 ms apart, so it gives the listener about a second to appear.
        // The br0 in its call is the lan_ifname from ppp_router.
        for (int i = 0; i < 100 && !has(slurp("/tmp/calls"), "listen br0\n"); i++)
            usleep(10000); // started, not waited for
        EXPECT_TRUE(has(slurp("/tmp/calls"), "listen br0\n")) << slurp("/tmp/calls");
    });
}

// A WAN stopped while the hook was on its way is not completed by it.
TEST(PppHooks, StoppedWanStaysDown)
{
    in_router([] {
        ppp_router();
        set_env(link_env);
        wan_generation_take();
        // The stop follows the take and comes before the hook runs, which is the order of events
        // when a WAN is stopped during dialling. The hook returns 0 here just as it does for a
        // completed link, so only the settings and the missing marker show that it held back.
        wan_generation_stop();
        EXPECT_EQ(hook(ipup_main, {"ip-up", "ppp0"}), 0);
        EXPECT_STREQ(nvram_safe_get("wanup"), "0");
        EXPECT_EQ(slurp("/tmp/ppp/link"), "<missing>");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
    });
}

TEST(PppHooks, HostileEnvironmentsChangeNothing)
{
    struct Row {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
        std::vector<const char *> args;
        const char *dropped; // in the log
    };
    // The long argument has 19 characters, while Linux allows 15 in an interface name. The last
    // row combines a bad value in each variable with a good argument. It has to stay last, because
    // the checks after the loop read what it left behind.
    const Row rows[] = {
        {"no arguments", {{"IFNAME", "ppp0"}}, {"ip-up"}, "without the interface argument"},
        {"argument is a path", {{"IFNAME", "ppp0"}}, {"ip-up", "../../../proc/sys/net"}, "no interface name"},
        {"argument too long", {}, {"ip-up", "ppp0123456789abcdef"}, "no interface name"},
        {"IFNAME a path, address a line",
         {{"IFNAME", "ppp0/../../x"}, {"IPLOCAL", "10.64.0.9\nnameserver 6.6.6.6"}, {"IPREMOTE", "1.2.3"},
          {"DNS1", "192.0.2.1;reboot"}, {"DNS2", "8.8.8.8 8.8.4.4"}, {"MTU", "99999"}},
         {"ip-up", "ppp0"},
         "dropped IFNAME"},
    };
    in_router([&] {
        ppp_router();
        // These are known values for the hook to leave alone. The DNS entry is seeded so that its
        // emptying by the last row can be seen after the loop.
        set_all({{"wan_ipaddr", "192.0.2.200"}, {"wan_gateway", "192.0.2.1"}, {"wan_get_dns", "9.9.9.9"}});
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            set_env(row.env);
            // As ip-up appends to the marker, it is removed in each round; the "ppp0" expected
            // after the loop is then the last row's alone.
            unlink("/tmp/ppp/link");
            take_log();
            hook(ipup_main, row.args);
            std::string log = take_log();
            EXPECT_TRUE(has(log, row.dropped)) << log;
            EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "192.0.2.200");
            EXPECT_STREQ(nvram_safe_get("wan_gateway"), "192.0.2.1");
            EXPECT_EQ(get_ipfrominterface("ppp0"), "");
            EXPECT_FALSE(has(nvram_safe_get("wan_get_dns"), "6.6.6.6"));
            EXPECT_FALSE(has(nvram_safe_get("wan_iface"), "/"));
            // The setting has no value before the loop, so it stays empty as long as the MTU of
            // 99999 is refused.
            EXPECT_STREQ(nvram_safe_get("wan_run_mtu"), "");
        }
        // The dropped values are gone, the argument names the link.
        EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
        EXPECT_STREQ(nvram_safe_get("pppd_pppifname"), "ppp0");
        // The other applets count their arguments too.
        EXPECT_EQ(hook(disconnected_pppoe_main, {"disconnected_pppoe"}), 22);
        EXPECT_EQ(hook(hb_connect_main, {"hb_connect", "5050"}), 22);
        EXPECT_EQ(hook(hb_disconnect_main, {"hb_disconnect", "1"}), 0);
    });
}

// The pid a lost pppoecd link leaves in the settings is signalled only when
// it is one process: "" or "-1" would signal every process, "0" the group.
TEST(PppHooks, DisconnectedPppoeSignalsOneProcessOnly)
{
    in_router([] {
        set_all({{"ppp_demand", "1"}, {"action_service", ""}, {"wan_ifname", ""}});
        // The bystander is a child that sleeps until a signal ends it. It leaves with _exit, so it
        // does not run the test program's own exit handlers a second time.
        pid_t bystander = fork();
        if (bystander == 0) {
            pause();
            _exit(0);
        }
        // "1x" has a digit first but is no number, and 99999999999 does not fit a 32-bit process
        // id. The call still returns 0 for each of them; a pid it will not signal is not an error.
        for (const char *pid : {"", "-1", "0", "1", "1x", "99999999999"}) {
            nvram_set("pppoe_pid0", pid);
            EXPECT_EQ(hook(disconnected_pppoe_main, {"disconnected_pppoe", "0"}), 0) << pid;
            // With WNOHANG, waitpid returns 0 while the child is still running. Had a signal
            // reached it, its pid would come back instead.
            EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << pid;
        }
        // While a connection is started by hand nothing is touched.
        std::string me = std::to_string(bystander);
        // The pid is now a good one, so the started action is all that keeps the hook from
        // signalling it. The marker has to survive as well, which is why one is written first.
        set_all({{"pppoe_pid0", me.c_str()}, {"action_service", "start_pppoe"}});
        mkdir("/tmp/ppp", 0755);
        write_file("/tmp/ppp/link", "ppp0");
        hook(disconnected_pppoe_main, {"disconnected_pppoe", "0"});
        EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0);
        EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");

        // With the action cleared, the same pid and the same call now do the full work: the
        // process gets SIGTERM, the marker goes and the DNS servers are emptied.
        nvram_set("action_service", "");
        nvram_set("wan_get_dns", "192.0.2.53");
        hook(disconnected_pppoe_main, {"disconnected_pppoe", "0"});
        int st = 0;
        // This wait blocks until the bystander ends, which takes a signal. The status then tells
        // SIGTERM apart from any other end.
        EXPECT_EQ(waitpid(bystander, &st, 0), bystander);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
        EXPECT_EQ(slurp("/tmp/ppp/link"), "<missing>");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
    });
}

TEST(PppLinks, SecondClientVector)
{
    in_router([] {
        // The suffix _1 selects the second client's own settings, while wan_mtu and ppp_idletime
        // have none. The idle time of 2 minutes becomes "-i 120". The static address has more text
        // behind it, so it is no address and does not appear in the expected command.
        set_all({{"ppp_username_1", "u1"}, {"ppp_passwd_1", "s3cret"}, {"wan_mtu", "1480"}, {"ppp_demand_1", "1"},
                 {"ppp_idletime", "2"}, {"ppp_redialperiod", "30"}, {"ppp_service_1", "svc"}, {"ppp_static", "1"},
                 {"ppp_static_ip", "10.0.0.9 -x"}});
        std::vector<std::string> v = pppoecd_argv(1, "vlan2");
        std::vector<const char *> argv;
        std::string plain;
        for (const std::string &a : v) {
            // argv points into the strings of v, so v must not change while argv is in use. The
            // EVAL_SECRET entries stay in argv, where eval_logline needs them, and are left out of
            // plain, which is the command as pppoecd would see it.
            argv.push_back(a.c_str());
            if (a != EVAL_SECRET)
                plain += (plain.empty() ? "" : " ") + a;
        }
        argv.push_back(nullptr);
        EXPECT_EQ(plain, "pppoecd vlan2 -u u1 -p s3cret -r 1480 -t 1480 -i 120 -I 10 -T 20 -P 1 -N 5 -C "
                         "disconnected_pppoe -s svc -k");
        std::string line = eval_logline(argv.data());
        EXPECT_FALSE(has(line, "s3cret")) << line;
        // Client 0 gets a -R option that the command of client 1 above lacks, although
        // ppp_redialperiod is set for both. The check is by position, so an option added ahead of
        // it in pppoecd_argv moves the index.
        EXPECT_TRUE(has(pppoecd_argv(0, "vlan2")[23], "-R"));
    });
}

TEST(Heartbeat, ServerChoice)
{
    struct Row {
        const char *ip, *domain, *gateway;
        int result;
        const char *server, *dom;
    };
    const Row rows[] = {
        {"10.1.1.1", "vic.bigpond.net.au", "10.0.0.1", 0, "10.1.1.1", ""},
        {"0.0.0.0", "vic.bigpond.net.au", "10.0.0.1", 0, "sm-server", "vic.bigpond.net.au"},
        {"", "wa.bigpond.net.au", "10.0.0.1", 0, "sm-server", "wa.bigpond.net.au"},
        {"", "example.com", "10.0.0.1", 0, "10.0.0.1", ""},
        {"10.1.1\n", "", "10.0.0.1", 0, "10.0.0.1", ""},
        {"", "", "10.0.0.1; reboot", -1, "", ""},
    };
    in_router([&] {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.ip) + "|" + row.domain + "|" + row.gateway);
            set_all({{"hb_server_ip", row.ip}, {"wan_get_domain", row.domain}, {"wan_gateway", row.gateway}});
            std::string server, domain;
            EXPECT_EQ(heartbeat_server(server, domain), row.result);
            EXPECT_EQ(server, row.server);
            EXPECT_EQ(domain, row.dom);
        }
        // The provider's domains and login host are settings too.
        set_all({{"hb_server_ip", ""}, {"wan_get_domain", "north.cable.example"},
                 {"hb_regional_domains", "south.cable.example north.cable.example"}, {"hb_login_label", "login"}});
        std::string server, domain;
        EXPECT_EQ(heartbeat_server(server, domain), 0);
        EXPECT_EQ(server + "." + domain, "login.north.cable.example");
    });
}

TEST(Heartbeat, FileAndOneDaemon)
{
    in_router([] {
        shim("bpalogin", "while :; do sleep 1; done\n");
        take_log();
        // Another protocol: nothing at all.
        nvram_set("wan_proto", "dhcp");
        start_heartbeat_boot();
        EXPECT_EQ(slurp("/tmp/bpalogin.conf"), "<missing>");
        EXPECT_FALSE(has(take_log(), "heartbeat"));

        set_all({{"wan_proto", "heartbeat"}, {"hb_server_ip", "10.1.1.1"}, {"ppp_username", "u"},
                 {"ppp_passwd", "p w"}, {"ppp_demand", "0"}});
        start_heartbeat_redial();
        EXPECT_EQ(slurp("/tmp/bpalogin.conf"),
                  "username u\npassword p w\nauthserver 10.1.1.1\nlocalport 5050\nlogging syslog\ndebuglevel 2\n"
                  "minheartbeatinterval 60\nmaxheartbeatinterval 420\nconnectedprog hb_connect\n"
                  "disconnectedprog hb_disconnect\n");
        EXPECT_EQ(mode_of("/tmp/bpalogin.conf") & 0777, 0600u);
        EXPECT_STREQ(nvram_safe_get("hb_server_name"), "10.1.1.1");
        std::string log = take_log();
        EXPECT_TRUE(has(log, "Connecting to HB server [10.1.1.1]")) << log;
        EXPECT_FALSE(has(log, "ppp_redial")) << "the redial start never starts the redial daemon\n" << log;

        // Each lease renewal starts it again: still one login daemon.
        write_file("/tmp/hb_connect_success", "1\n");
        set_all({{"hb_server_ip", ""}, {"wan_get_domain", "qld.bigpond.net.au"}});
        // Renewals come seconds apart: each daemon has started (its call is
        // logged) before the next renewal, as on the router; under an
        // emulator a spawned child takes long to become the program.
        auto started = [] {
            std::string calls = slurp("/tmp/calls");
            size_t n = 0;
            for (size_t p = calls.find("bpalogin -c /tmp/bpalogin.conf -t"); p != std::string::npos;
                 p = calls.find("bpalogin -c /tmp/bpalogin.conf -t", p + 1))
                n++;
            return n;
        };
        size_t before = started();
        for (int round = 1; round <= 2; round++) {
            start_heartbeat_boot();
            // Waits at most 250 * 20 ms, or 5 seconds, for this round's start to be logged. The
            // target rises by one with each round.
            for (int i = 0; i < 250 && started() < before + size_t(round); i++)
                usleep(20000);
        }
        int running = 0;
        // A daemon that was told to stop may take a moment to go, so the count is repeated for
        // about a second until it is down to one.
        for (int i = 0; i < 50; i++, usleep(20000)) {
            running = 0;
            // Collects the children that have ended. An ended child that nobody has waited for
            // keeps its entry in /proc, name included, and would be counted as running.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            for (int pid = 2; pid < 32768; pid++) {
                std::string comm;
                if (read_file(("/proc/" + std::to_string(pid) + "/comm").c_str(), comm) > 0 && comm == "bpalogin\n")
                    running++;
            }
            if (running == 1)
                break;
        }
        EXPECT_EQ(running, 1);
        EXPECT_TRUE(has(slurp("/tmp/bpalogin.conf"), "authserver sm-server\nauthdomain qld.bigpond.net.au\n"));
        EXPECT_STREQ(nvram_safe_get("hb_server_name"), "sm-server.qld.bigpond.net.au");

        // A password that would add a directive: no file, no daemon.
        stop_heartbeat();
        // The earlier, good file has to go first; only then does a missing file show that the
        // start wrote none.
        unlink("/tmp/bpalogin.conf");
        nvram_set("ppp_passwd", "p\nconnectedprog /tmp/evil");
        start_heartbeat_boot();
        EXPECT_EQ(slurp("/tmp/bpalogin.conf"), "<missing>");
    });
}

// The login server's heartbeats are let in by the firewall build, in the
// real (legacy) iptables: each whole-table load while the login stands
// keeps exactly one accept, and none is left once it ends.
TEST(Heartbeat, ConnectLetsTheHeartbeatsIn)
{
    in_router([] {
        mkdir("/tmp/legacy", 0755);
        symlink("/usr/sbin/iptables-legacy", "/tmp/legacy/iptables");
        symlink("/usr/sbin/iptables-legacy-restore", "/tmp/legacy/iptables-restore");
        symlink("/usr/sbin/iptables-legacy-save", "/tmp/legacy/iptables-save");
        // The new directory goes in front of the old PATH, so these three names are found there
        // before any others. The links must exist before the first firewall build.
        setenv("PATH", (std::string("/tmp/legacy:") + getenv("PATH")).c_str(), 1);
        make_veth("vlan2", "isp0");
        set_all({{"wan_proto", "heartbeat"}, {"wan_ifname", "vlan2"}, {"wan_ipaddr", "10.0.0.2"},
                 {"wan_netmask", "255.255.255.0"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
                 {"lan_netmask", "255.255.255.0"}, {"ipv6_enable", "0"}});
        // Counts how often the accept stands in the filter table. The rule is spelled as
        // iptables-save prints it, with /32 and "-m udp" added, and joins the login server, the
        // WAN address, the WAN interface and the port. The tarpit rule is checked on each call, so
        // a count of 0 cannot come from a table that was never built.
        auto copies = [] {
            std::string save = run_out({"iptables-save", "-t", "filter"});
            const std::string rule =
                "-A INPUT -s 10.0.0.9/32 -d 10.0.0.2/32 -i vlan2 -p udp -m udp --dport 5050 -j ACCEPT\n";
            int n = 0;
            for (size_t at = save.find(rule); at != std::string::npos; at = save.find(rule, at + 1))
                n++;
            EXPECT_TRUE(has(save, "-A INPUT -j tarpit\n")) << "the built filter stands\n" << save;
            return n;
        };
        // The arguments are the port, the interface and the login server's address. A completed
        // login returns 1, and a refused one, as further down, returns 22.
        EXPECT_EQ(hook(hb_connect_main, {"hb_connect", "5050", "vlan2", "10.0.0.9"}), 1);
        EXPECT_EQ(slurp("/tmp/ppp/link"), "vlan2");
        EXPECT_NE(slurp("/tmp/hb_connect_success"), "<missing>");
        EXPECT_EQ(copies(), 1);
        // A lease change rebuilds; "service firewall restart" stops first.
        start_firewall();
        EXPECT_EQ(copies(), 1);
        stop_firewall();
        start_firewall();
        EXPECT_EQ(copies(), 1);
        // The text behind the address would add words to an iptables rule. The call is refused as
        // a whole, and the address of the standing login is kept.
        EXPECT_EQ(hook(hb_connect_main, {"hb_connect", "5050", "vlan2", "10.0.0.9 -j DROP"}), 22);
        EXPECT_STREQ(nvram_safe_get("hb_login_ip"), "10.0.0.9");

        // Logged out with "1": the WAN stays, the accept and the marker go.
        nvram_set("wanup", "1");
        hook(hb_disconnect_main, {"hb_disconnect", "1"});
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
        EXPECT_EQ(slurp("/tmp/ppp/link"), "<missing>");
        EXPECT_EQ(copies(), 0);
        // The count is already 0 here. Building again shows that the login has also gone from the
        // settings the build reads, and not just from the table.
        start_firewall();
        EXPECT_EQ(copies(), 0);
        // Logged in again, then out with "0": the WAN stops, no accept stays.
        hook(hb_connect_main, {"hb_connect", "5050", "vlan2", "10.0.0.9"});
        EXPECT_EQ(copies(), 1);
        hook(hb_disconnect_main, {"hb_disconnect", "0"});
        EXPECT_STREQ(nvram_safe_get("wanup"), "0");
        start_firewall();
        EXPECT_EQ(copies(), 0);
    });
}

} // namespace
