// pppd's environment for the ip-up and ip-down hooks: every value kept is
// what it claims and one word (no blank, no control byte) of at most 127
// bytes, so it can reach a setting, a route or an interface call.
#include "fuzz.h"
#include "parse.h"
#include "wan.h"

namespace {

const char *const VARS[] = {"IFNAME",  "IPLOCAL", "IPREMOTE", "DNS1",       "DNS2",
                            "AC_NAME", "SRV_NAME", "MTU",     "BYTES_RCVD", "BYTES_SENT"};
const size_t NVARS = sizeof VARS / sizeof VARS[0];

// pppd's value as the hook reads it: blanks removed, at most 127 bytes.
std::string word_of(const std::string &v)
{
    std::string w;
    for (char c : v)
        if (c != ' ' && c != '\t' && w.size() < 127)
            w += c;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_tmp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> f = fuzz::env_fields(data, size, VARS, NVARS);
    auto given = [&](size_t i) { return i < f.size() ? word_of(f[i]) : std::string(); };

    ppp_env e;
    int dropped = ppp_env_read(e);
    FUZZ_CHECK(dropped >= 0 && dropped <= int(NVARS), "%d dropped", dropped);
    if (e.has_ifname)
        FUZZ_CHECK(parse_ifname(e.ifname.c_str()) == 0 && e.ifname == given(0), "IFNAME \"%s\"",
                   fuzz::shown(e.ifname).c_str());
    struct {
        bool has;
        const std::string &v;
        size_t field;
    } addrs[] = {{e.has_iplocal, e.iplocal, 1}, {e.has_ipremote, e.ipremote, 2}, {e.has_dns1, e.dns1, 3},
                 {e.has_dns2, e.dns2, 4}};
    for (const auto &a : addrs)
        if (a.has)
            FUZZ_CHECK(parse_ipv4(a.v.c_str(), nullptr) == 0 && a.v == given(a.field), "%s \"%s\"", VARS[a.field],
                       fuzz::shown(a.v).c_str());
    if (e.has_ac_name)
        FUZZ_CHECK(e.ac_name == given(5), "AC_NAME \"%s\"", fuzz::shown(e.ac_name).c_str());
    if (e.has_srv_name)
        FUZZ_CHECK(e.srv_name == given(6), "SRV_NAME \"%s\"", fuzz::shown(e.srv_name).c_str());
    if (e.has_mtu)
        FUZZ_CHECK(e.mtu >= 68 && e.mtu <= 65535, "MTU %d", e.mtu);
    FUZZ_CHECK(e.bytes_rcvd <= uint64_t(INT64_MAX) && e.bytes_sent <= uint64_t(INT64_MAX), "byte counts");
    for (const std::string *v : {&e.ifname, &e.iplocal, &e.ipremote, &e.dns1, &e.dns2, &e.ac_name, &e.srv_name})
        FUZZ_CHECK(v->size() <= 127 && !fuzz::has_control(*v) && v->find(' ') == std::string::npos,
                   "a kept value \"%s\"", fuzz::shown(*v).c_str());
    return 0;
}
