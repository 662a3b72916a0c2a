// The DHCPv6 client's event environment (dhcp6c_state): the server's DNS
// and SIP servers and domains. What the hook keeps of a variable is exactly
// its blank-separated words that pass their parser, so a kept list holds
// nothing but addresses or domain names; and the LAN prefix made from the
// router's address is that address with the host bits cleared.
#include "fuzz.h"
#include "ipv6.h"
#include "parse.h"
#include "settings.h"

#include <arpa/inet.h>

namespace {

int check_ipv6(const char *s) { return parse_ipv6(s, nullptr); }

const struct {
    const char *var;
    int (*check)(const char *);
} VARS[] = {{"new_domain_name_servers", check_ipv6},
            {"new_domain_name", parse_domain},
            {"new_sip_name", parse_domain},
            {"new_sip_servers", check_ipv6}};

void check_list(const std::string *value, const char *var, int (*check)(const char *))
{
    if (value)
        setenv(var, value->c_str(), 1);
    else
        unsetenv(var);
    std::string want;
    if (value) {
        std::string w;
        for (char c : *value + " ") {
            if (c == ' ' || c == '\t') {
                if (!w.empty() && check(w.c_str()) == 0)
                    want += (want.empty() ? "" : " ") + w;
                w.clear();
            } else {
                w += c;
            }
        }
    }
    std::string buf = "untouched";
    const char *got = ipv6_env_list(buf, var, check);
    FUZZ_CHECK(want.empty() ? got == nullptr : got && want == got, "%s=\"%s\" kept \"%s\"", var,
               value ? fuzz::shown(*value).c_str() : "(unset)", got ? fuzz::shown(got).c_str() : "(none)");
    FUZZ_CHECK(!got || !fuzz::has_control(got), "a control byte kept");
}

void check_prefix(const std::string &addr, int len)
{
    std::string p = ipv6_prefix_of(addr.c_str(), len);
    struct in6_addr a, b;
    if (parse_ipv6(addr.c_str(), &a) < 0 || len < 0 || len > 128) {
        FUZZ_CHECK(p.empty(), "prefix \"%s\" of \"%s\"/%d", fuzz::shown(p).c_str(), fuzz::shown(addr).c_str(), len);
        return;
    }
    FUZZ_CHECK(parse_ipv6(p.c_str(), &b) == 0, "prefix \"%s\" is no address", fuzz::shown(p).c_str());
    for (int bit = 0; bit < 128; bit++) {
        int x = (a.s6_addr[bit / 8] >> (7 - bit % 8)) & 1, y = (b.s6_addr[bit / 8] >> (7 - bit % 8)) & 1;
        FUZZ_CHECK(bit < len ? x == y : y == 0, "bit %d of the /%d prefix of %s", bit, len, addr.c_str());
    }
    FUZZ_CHECK(ipv6_prefix_of(p.c_str(), len) == p, "the prefix of a prefix");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_tmp();
    return 0;
}

// Fields: the four variables in the order of VARS (one past the last field
// is unset), then an address and a prefix length (its first byte).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> f = fuzz::fields(data, size, 6);
    for (size_t i = 0; i < 4; i++)
        check_list(i < f.size() ? &f[i] : nullptr, VARS[i].var, VARS[i].check);
    if (f.size() > 4) {
        int len = f.size() > 5 && !f[5].empty() ? (unsigned char)f[5][0] - 8 : 64;
        check_prefix(f[4], len);
    }
    setting_log_reset();
    return 0;
}
