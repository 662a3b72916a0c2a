// The connection scripts of the PPPoE and PPTP servers hand their
// accounting the peer's name (the remote client's choice), pppd's pid and
// byte counts. Run as a sequence of connections and ends against the
// files themselves, the lists and totals must be exactly what a plain
// model of the same calls keeps: no name can touch another name's line,
// split a line, or be read as a pattern; every refused call changes
// nothing.
#include "fuzz.h"
#include "parse.h"
#include "service.h"
#include "services.h"

#include <cinttypes>

namespace {

bool ready;

struct Totals {
    std::string user;
    uint64_t v[3];
};

struct Model {
    std::vector<std::pair<std::string, std::string>> pppoe_conn, pptp_conn; // pid, line
    std::vector<Totals> pppoe_db, pptp_db;
};

bool pid_ok(const std::string &p) { return parse_uint(p.c_str(), 1, 0x7fffffff, nullptr) == 0; }

bool count(const std::string &t, uint64_t *v)
{
    if (t.empty()) {
        *v = 0;
        return true;
    }
    return parse_uint(t.c_str(), 0, UINT64_MAX, v) == 0;
}

uint64_t sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void set_total(std::vector<Totals> &db, const std::string &user, const uint64_t v[3], bool add)
{
    Totals t{user, {v[0], v[1], v[2]}};
    for (size_t i = 0; i < db.size(); i++)
        if (db[i].user == user) {
            for (int k = 0; add && k < 3; k++)
                t.v[k] = sat(t.v[k], db[i].v[k]);
            db.erase(db.begin() + long(i));
            break;
        }
    db.push_back(t);
}

std::string file(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

int call(int (*fn)(int, char **), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return fn(int(args.size()), argv.data());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The lists live at fixed names in /tmp: only ever in a private one.
    ready = fuzz::private_tmp();
    if (!ready)
        fprintf(stderr, "no private /tmp here: the accounting is not run\n");
    return 0;
}

// Fields: an operation letter, then its arguments, again and again.
//   a pid if addr user       PPPoE connection up
//   d pid user               PPPoE connection down
//   t user s sent rcvd       PPPoE totals set; T adds
//   u pid if addr ipparam user   PPTP up
//   w pid user s sent rcvd   PPTP down (adds the kilobytes)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready)
        return 0;
    for (const char *f : {"/tmp/pppoe_connected", "/tmp/pppoe_peer.db", "/tmp/pptp_connected", "/tmp/pptp_peer.db"})
        unlink(f);
    std::vector<std::string> f = fuzz::fields(data, size, 64);
    Model m;
    size_t i = 0;
    auto arg = [&]() { return i < f.size() ? f[i++] : std::string(); };
    while (i < f.size()) {
        std::string op = arg();
        char c = op.empty() ? 0 : op[0];
        if (c == 'a') {
            std::string pid = arg(), ifn = arg(), addr = arg(), user = arg();
            int rc = call(addpppoeconnected_main, {"addpppoeconnected", pid, ifn, addr, user});
            bool ok = pid_ok(pid) && ppp_peer_name_ok(user.c_str()) && parse_ifname(ifn.c_str()) == 0 &&
                      parse_ipv4(addr.c_str(), nullptr) == 0;
            FUZZ_CHECK((rc == 0) == ok, "addpppoeconnected gave %d", rc);
            if (ok)
                m.pppoe_conn.push_back({pid, pid + "\t" + ifn + "\t" + addr + "\t" + user});
        } else if (c == 'd') {
            std::string pid = arg(), user = arg();
            call(delpppoeconnected_main, {"delpppoeconnected", pid, user});
            if (pid_ok(pid))
                std::erase_if(m.pppoe_conn, [&](const auto &e) { return e.first == pid; });
        } else if (c == 't' || c == 'T') {
            std::string user = arg(), s = arg(), tx = arg(), rx = arg();
            std::vector<std::string> args = {"addpppoetime"};
            if (c == 'T')
                args.push_back("-a");
            args.insert(args.end(), {user, s, tx, rx});
            int rc = call(addpppoetime_main, args);
            uint64_t v[3];
            bool ok = ppp_peer_name_ok(user.c_str()) && count(s, &v[0]) && count(tx, &v[1]) && count(rx, &v[2]);
            FUZZ_CHECK((rc == 0) == ok, "addpppoetime gave %d", rc);
            if (ok)
                set_total(m.pppoe_db, user, v, c == 'T');
        } else if (c == 'u') {
            std::string pid = arg(), ifn = arg(), addr = arg(), param = arg(), user = arg();
            int rc = call(pptp_peer_up, {pid, ifn, addr, param, user});
            bool ok = pid_ok(pid) && ppp_peer_name_ok(user.c_str()) && parse_ifname(ifn.c_str()) == 0 &&
                      parse_ipv4(addr.c_str(), nullptr) == 0 && (param.empty() || parse_ipv4(param.c_str(), nullptr) == 0);
            FUZZ_CHECK((rc == 0) == ok, "pptp peer-up gave %d", rc);
            if (ok) {
                std::string line;
                for (const std::string &w : {pid, ifn, addr, param, user})
                    if (!w.empty())
                        line += (line.empty() ? "" : " ") + w;
                m.pptp_conn.push_back({pid, line});
            }
        } else if (c == 'w') {
            std::string pid = arg(), user = arg(), s = arg(), tx = arg(), rx = arg();
            int rc = call(pptp_peer_down, {pid, user, s, tx, rx});
            if (pid_ok(pid))
                std::erase_if(m.pptp_conn, [&](const auto &e) { return e.first == pid; });
            uint64_t v[3];
            bool ok = ppp_peer_name_ok(user.c_str()) && count(s, &v[0]) && count(tx, &v[1]) && count(rx, &v[2]);
            FUZZ_CHECK((rc == 0) == ok, "pptp peer-down gave %d", rc);
            if (ok) {
                v[1] /= 1024;
                v[2] /= 1024;
                set_total(m.pptp_db, user, v, true);
            }
        }
    }

    std::string want;
    for (const auto &e : m.pppoe_conn)
        want += e.second + "\n";
    FUZZ_CHECK(file("/tmp/pppoe_connected") == want, "PPPoE list \"%s\", expected \"%s\"",
               fuzz::shown(file("/tmp/pppoe_connected")).c_str(), fuzz::shown(want).c_str());
    want.clear();
    for (const auto &e : m.pptp_conn)
        want += e.second + "\n";
    FUZZ_CHECK(file("/tmp/pptp_connected") == want, "PPTP list \"%s\", expected \"%s\"",
               fuzz::shown(file("/tmp/pptp_connected")).c_str(), fuzz::shown(want).c_str());
    want.clear();
    for (const Totals &t : m.pppoe_db)
        want += std::to_string(t.v[0]) + "\t\t" + std::to_string(t.v[1]) + "\t\t" + std::to_string(t.v[2]) + "\t\t" +
                t.user + "\n";
    FUZZ_CHECK(file("/tmp/pppoe_peer.db") == want, "PPPoE totals \"%s\", expected \"%s\"",
               fuzz::shown(file("/tmp/pppoe_peer.db")).c_str(), fuzz::shown(want).c_str());
    want.clear();
    for (const Totals &t : m.pptp_db)
        want += t.user + " " + std::to_string(t.v[0]) + " " + std::to_string(t.v[1]) + " " + std::to_string(t.v[2]) + "\n";
    FUZZ_CHECK(file("/tmp/pptp_peer.db") == want, "PPTP totals \"%s\", expected \"%s\"",
               fuzz::shown(file("/tmp/pptp_peer.db")).c_str(), fuzz::shown(want).c_str());
    return 0;
}
