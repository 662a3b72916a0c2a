// pppd's ip-up and ip-down hooks, the second PPPoE client's loss hook and
// the heartbeat login's connect and disconnect hooks.
//
// Everything in pppd's environment and in the arguments is outside input:
// a value that is not an interface name, an address or a number is
// dropped with one log line before it reaches a setting, a route or a path.
#include "boot.h"
#include "core.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"
#include "wanproto.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

static const char TAG[] = "pppd";
static const char LINK_FILE[] = "/tmp/ppp/link";

// A value shown in a log line: printable and short.
static std::string shown(const std::string &v)
{
    std::string out;
    for (unsigned char c : v.substr(0, 64))
        out += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '?' : static_cast<char>(c);
    return out;
}

// pppd's variable with every blank removed, at most 127 characters.
static bool env_word(const char *name, std::string &out)
{
    const char *v = getenv(name);
    if (!v)
        return false;
    std::string w;
    for (const char *p = v; *p && w.size() < 127; p++)
        if (*p != ' ' && *p != '\t')
            w += *p;
    out = w;
    return true;
}

static void drop(const char *name, const std::string &v, const char *what)
{
    yl_loginfo(TAG, "dropped %s from pppd (%s): \"%s\"", name, what, shown(v).c_str());
}

// Free text that is kept for display only (names the access concentrator
// announces): no control bytes.
static bool printable(const std::string &v)
{
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

int ppp_env_read(ppp_env &e)
{
    int dropped = 0;
    std::string v;
    struct {
        const char *name;
        std::string *out;
        bool *has;
    } addrs[] = {{"IPLOCAL", &e.iplocal, &e.has_iplocal},
                 {"IPREMOTE", &e.ipremote, &e.has_ipremote},
                 {"DNS1", &e.dns1, &e.has_dns1},
                 {"DNS2", &e.dns2, &e.has_dns2}};
    if (env_word("IFNAME", v) && !v.empty()) {
        if (parse_ifname(v.c_str()) == 0) {
            e.ifname = v;
            e.has_ifname = true;
        } else {
            drop("IFNAME", v, "no interface name");
            dropped++;
        }
    }
    for (auto &a : addrs) {
        if (!env_word(a.name, v) || v.empty())
            continue;
        if (parse_ipv4(v.c_str(), nullptr) == 0) {
            *a.out = v;
            *a.has = true;
        } else {
            drop(a.name, v, "no IPv4 address");
            dropped++;
        }
    }
    struct {
        const char *name;
        std::string *out;
        bool *has;
    } names[] = {{"AC_NAME", &e.ac_name, &e.has_ac_name}, {"SRV_NAME", &e.srv_name, &e.has_srv_name}};
    for (auto &n : names) {
        if (!env_word(n.name, v) || v.empty())
            continue;
        if (printable(v)) {
            *n.out = v;
            *n.has = true;
        } else {
            drop(n.name, v, "control characters");
            dropped++;
        }
    }
    if (env_word("MTU", v) && !v.empty()) {
        if (parse_intr(v.c_str(), 68, 65535, &e.mtu) == 0) {
            e.has_mtu = true;
        } else {
            drop("MTU", v, "no MTU");
            dropped++;
        }
    }
    struct {
        const char *name;
        uint64_t *out;
    } counters[] = {{"BYTES_RCVD", &e.bytes_rcvd}, {"BYTES_SENT", &e.bytes_sent}};
    for (auto &c : counters) {
        if (!env_word(c.name, v) || v.empty())
            continue;
        if (parse_uint(v.c_str(), 0, INT64_MAX, c.out) < 0) {
            drop(c.name, v, "no byte count");
            dropped++;
        }
    }
    return dropped;
}

// Append text to a marker file, never through a planted link. 0 or errno.
static int append_marker(const char *path, const std::string &text)
{
    int fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return errno;
    int err = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : (errno ? errno : EIO);
    close(fd);
    return err;
}

// Every PPP link on the Ethernet WAN: PPPoE, dual access, PPTP, L2TP.
static bool ppp_on_underlay(const wan_proto *p) { return (p->flags & (WANP_PPP | WANP_UNDERLAY)) == (WANP_PPP | WANP_UNDERLAY); }

int ipup_main(int argc, char **argv)
{
    if (argc < 2 || !argv[1]) {
        yl_loginfo(TAG, "ip-up without the interface argument: ignored");
        return 22;
    }
    if (!std::strcmp(argv[1], "wwan0") && argc > 2 && argv[2] && !std::strcmp(argv[2], "fastpath")) {
        wan_done("wwan0");
        return 0;
    }
    if (parse_ifname(argv[1]) < 0) {
        drop("the interface argument", argv[1], "no interface name");
        return 22;
    }
    // The WAN start this link belongs to: a stop or start that comes after
    // this point keeps the link from completing the WAN.
    wan_generation_take();
    ppp_env e;
    ppp_env_read(e);
    // pppd names the same interface twice; the argument stands in for a
    // missing or dropped IFNAME.
    std::string ifname = e.has_ifname ? e.ifname : argv[1];

    stop_daemon("listen", "activity listener");
    nvram_set("wan_iface", ifname.c_str());
    if (check_action())
        return -1;
    if (wan_generation_stale())
        return 0;

    int err = append_marker(LINK_FILE, argv[1]);
    if (err) {
        errno = err;
        perror(LINK_FILE);
        return err;
    }
    std::string proto = nvram_safe_get("wan_proto");
    const wan_proto *p = wan_proto_find(proto.c_str());
    nvram_set("pppd_pppifname", ifname.c_str());
    if (p->flags & WANP_PPPOE_FACE)
        nvram_set("pppoe_ifname", ifname.c_str());

    if (e.has_iplocal) {
        ifconfig(ifname.c_str(), IFUP, e.iplocal.c_str(), "255.255.255.255");
        // The link's own address goes where the protocol keeps it; the
        // underlay's is kept for the way down.
        if (p->flags & (WANP_PPPOE_FACE | WANP_TUNNEL)) {
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set(p->ip_key, e.iplocal.c_str());
        }
        if (p->flags & WANP_PPPOE_FACE)
            nvram_set("wan_netmask", "255.255.255.255");
    }
    if (e.has_ipremote) {
        nvram_set("wan_gateway", e.ipremote.c_str());
        if (proto == "pptp") {
            route_del(nullptr, 0, "0.0.0.0", nullptr, "0.0.0.0");
            route_add(ifname.c_str(), 0, "0.0.0.0", e.ipremote.c_str(), "0.0.0.0");
        }
    }
    std::string dns = e.has_dns1 ? e.dns1 : "";
    if (e.has_dns2)
        dns += (dns.empty() ? "" : " ") + e.dns2;
    nvram_set("wan_get_dns", dns.c_str());
    if (e.has_ac_name)
        nvram_set("ppp_get_ac", e.ac_name.c_str());
    if (e.has_srv_name)
        nvram_set("ppp_get_srv", e.srv_name.c_str());
    if (e.has_mtu)
        nvram_seti("wan_run_mtu", e.mtu);
    wan_done(ifname.c_str());
    return 0;
}

// Settings the hook adds to: a number, 0 when unset or unreadable.
static uint64_t counter_of(const char *key)
{
    uint64_t v = 0;
    const char *text = nvram_safe_get(key);
    if (*text && parse_uint(text, 0, INT64_MAX, &v) < 0) {
        setting_log_bad(key, nullptr);
        v = 0;
    }
    return v;
}

static void add_counter(const char *key, uint64_t add)
{
    uint64_t v = counter_of(key);
    v = add > static_cast<uint64_t>(INT64_MAX) - v ? static_cast<uint64_t>(INT64_MAX) : v + add;
    nvram_set(key, strprintf("%lld", static_cast<long long>(v)).c_str());
}

static void restart_listener(void)
{
    stop_daemon("listen", "activity listener");
    start_listener();
}

int ipdown_main(int, char **)
{
    if (check_action())
        return -1;
    run_user_scripts(".ipdown");
    led_control(4, 1);
    run_user_scripts(".ipdown");
    stop_ddns();
    stop_ntpc();
    unlink(LINK_FILE);

    std::string proto = nvram_safe_get("wan_proto");
    const char *wan_ifname = setting_ifname("wan_ifname", "");
    if (proto == "l2tp") {
        nvram_set("wan_get_dns", "");
        dns_to_resolv();
        const char *buf = setting_ipv4("wan_gateway_buf", "");
        route_del(wan_ifname, 0, nvram_safe_get("l2tp_server_ip"), buf, "255.255.255.255");
        nvram_set("wan_gateway", buf);
        if (*buf && *wan_ifname)
            route_add(wan_ifname, 0, "0.0.0.0", buf, "0.0.0.0");
    } else if (proto == "pptp") {
        route_del(nullptr, 0, "0.0.0.0", nullptr, "0.0.0.0");
        const char *buf = setting_ipv4("wan_gateway_buf", "");
        nvram_set("wan_gateway", buf);
        if (*buf)
            route_add(nullptr, 0, "0.0.0.0", buf, "0.0.0.0");
        const char *under = setting_ifname("pptp_ifname", "");
        if (*under)
            eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", under, "-j", "MASQUERADE", nullptr);
    }
    nvram_set("pppoe_ifname", "");
    nvram_set("pppd_pppifname", "");

    if (nvram_matchi("ppp_traffic", 1)) {
        ppp_env e;
        ppp_env_read(e);
        add_counter("ppp_byte_in", e.bytes_rcvd);
        add_counter("ppp_byte_out", e.bytes_sent);
        long now = static_cast<long>(time(nullptr));
        // A clock that was never set reads a time before this firmware.
        if (now <= 1087818159)
            now = 0;
        nvram_set("ppp_byte_stamp", strprintf("%ld", now).c_str());
        nvram_async_commit();
    }
    if (nvram_matchi("ppp_demand", 1) && ppp_on_underlay(wan_proto_find(proto.c_str())))
        restart_listener();
    return 1;
}

int disconnected_pppoe_main(int argc, char **argv)
{
    int index = 0;
    if (argc < 2 || !argv[1] || parse_intr(argv[1], 0, 1, &index) < 0) {
        yl_loginfo("pppoecd", "disconnected_pppoe needs the connection index 0 or 1");
        return 22;
    }
    if (!nvram_matchi(index ? "ppp_demand_1" : "ppp_demand", 1) || !nvram_empty("action_service"))
        return 0;
    // 0 would signal the process group, -1 every process: only a real pid.
    std::string pidkey = strprintf("pppoe_pid%d", index);
    int pid = 0;
    if (parse_intr(nvram_safe_get(pidkey.c_str()), 2, INT32_MAX, &pid) == 0)
        kill(pid, SIGTERM);
    else if (!nvram_empty(pidkey.c_str()))
        setting_log_bad(pidkey.c_str(), nullptr);
    unlink(index ? "/tmp/ppp/link_1" : LINK_FILE);
    nvram_unset(strprintf("pppoe_ifname%d", index).c_str());
    nvram_set(index ? "wan_get_dns_1" : "wan_get_dns", "");
    start_pppoecd(index);
    dns_to_resolv();
    restart_dnsmasq();
    return 0;
}

int hb_connect_main(int argc, char **argv)
{
    yl_loginfo("heartbeat", "The user has been logged in successfully");
    int port = 0;
    if (argc < 4 || parse_port(argv[1], &port) < 0 || parse_word(argv[2]) < 0 ||
        parse_ipv4(argv[3], nullptr) < 0) {
        yl_loginfo("heartbeat", "hb_connect needs the heartbeat port, the link name and the server's address");
        return 22;
    }
    if (ppp_dir() < 0)
        return 1;
    int err = append_marker(LINK_FILE, argv[2]);
    if (err) {
        errno = err;
        perror(LINK_FILE);
        return err;
    }
    // The next start of the login daemon knows that a login worked here.
    write_file("/tmp/hb_connect_success", "1\n", 0644);
    // The heartbeats are let in by the firewall build (the one wan_done
    // runs and every later one), not by a rule of their own that the next
    // whole-table load would drop. A WAN stop while this hook runs leaves
    // nothing recorded: the stop clears after it moves the generation on,
    // so a record that lands after its clear is seen as stale here.
    wan_generation_take();
    heartbeat_login_record(argv[3], port);
    if (wan_generation_stale()) {
        heartbeat_login_clear();
        return 1;
    }
    std::string buf;
    std::string face = safe_get_wan_face(buf);
    wan_done(face.c_str());
    if (wan_generation_stale())
        heartbeat_login_clear();
    else if (!*setting_ipv4("wan_ipaddr", "") || parse_ifname(face.c_str()) < 0)
        yl_loginfo("heartbeat", "no WAN address or interface: heartbeats not let in");
    return 1;
}

int hb_disconnect_main(int argc, char **argv)
{
    yl_loginfo("heartbeat", "The user has been logged out");
    bool was_in = heartbeat_login_clear();
    if (argc < 2 || !argv[1] || std::strcmp(argv[1], "1"))
        stop_wan();
    else if (was_in)
        start_firewall(); // the WAN stays: only the heartbeats' accept goes
    unlink(LINK_FILE);
    return 0;
}
