// pppd options and secrets files written by the WAN start.
//
// pppd reads these files as words, not lines: a value pasted in unquoted
// could add any option (a plugin, a connect script). Free-text values are
// written as one quoted word with pppd's backslash escapes, so pppd reads
// back exactly the value; numbers are written as numbers.
#include "nvram.h"
#include "quote.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

std::string ppp_secrets_text(const char *user, const char *password)
{
    std::string out;
    strcatf(out, "%s * %s *\n", pppd_quote(user, '"').c_str(), pppd_quote(password, '"').c_str());
    return out;
}

int write_ppp_secrets(const char *user, const char *password)
{
    std::string text = ppp_secrets_text(user, password);
    if (ppp_dir() < 0)
        return -1;
    const char *files[] = {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"};
    for (const char *f : files) {
        if (write_file(f, text, 0600) < 0) {
            perror(f);
            return -1;
        }
    }
    return 0;
}

// `ppp_mppe` is a line of MPPE options ("mppe required,stateless",
// "require-mppe-128" ...). Only such words pass, so the setting cannot
// smuggle other options into the file.
int ppp_mppe_ok(const char *text)
{
    if (!text || !*text)
        return 0;
    std::string w;
    bool want_arg = false;
    int words = 0;
    for (const char *next = foreach_first(text, w, " "); !w.empty(); next = foreach_last(next, w, " ")) {
        for (char c : w)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ','))
                return 0;
        words++;
        if (want_arg) {
            want_arg = false;
            continue;
        }
        if (w == "mppe") {
            want_arg = true;
            continue;
        }
        if (w.find("mppe") == std::string::npos && w.find("mschap") == std::string::npos)
            return 0;
    }
    return words > 0 && !want_arg;
}

static const long PPP_IDLE_MAX_MINUTES = INT_MAX / 120;

std::string pppoe_options_text(const char *nic) { return pppoe_options_text(nic, 0); }

std::string pppoe_options_text(const char *nic, int dual)
{
    std::string o;
    // The dual-access link stays up: no dialling on demand.
    int demand = !dual && nvram_matchi("ppp_demand", 1);
    // Minutes in the setting, seconds for pppd, and twice that for the echo
    // interval: clamped so that both stay ints (about 34 years).
    long minutes = setting_num("ppp_idletime", 0, LONG_MAX, 5);
    if (minutes > PPP_IDLE_MAX_MINUTES)
        minutes = PPP_IDLE_MAX_MINUTES;
    int idle = static_cast<int>(minutes) * 60;

    if (demand)
        o += "connect true\n";
    o += "plugin /usr/lib/rp-pppoe.so\n";
    if (!nvram_empty("pppoe_service"))
        strcatf(o, " rp_pppoe_service %s", pppd_quote(nvram_safe_get("pppoe_service"), '\'').c_str());
    if (!nvram_empty("pppoe_host_uniq"))
        strcatf(o, " host-uniq %s", pppd_quote(nvram_safe_get("pppoe_host_uniq"), '\'').c_str());
    o += "\n";
    strcatf(o, "nic-%s\n", nic);
    // "noccp" refuses every compression method, MPPC included; a separate
    // "nomppc" is unknown to a pppd without the MPPC patch and would make it
    // refuse the whole file.
    if (nvram_matchi("ppp_compression", 1))
        o += "mppc\n";
    else
        o += "noccp\n";
    o += "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n";
    const char *mppe = nvram_safe_get("ppp_mppe");
    if (*mppe && ppp_mppe_ok(mppe)) {
        strcatf(o, "%s\n", mppe);
    } else {
        if (*mppe)
            yl_loginfo("pppd", "ppp_mppe holds other than MPPE options, ignored");
        o += "nomppe\n";
    }
    if (nvram_matchi("ppp_mlppp", 1))
        o += "mp\n";
    // The configuration interface limits both fields to 79 characters.
    std::string user = std::string(nvram_safe_get("ppp_username")).substr(0, 79);
    std::string pass = std::string(nvram_safe_get("ppp_passwd")).substr(0, 79);
    strcatf(o, "usepeerdns\nuser %s\npassword %s\n", pppd_quote(user.c_str(), '\'').c_str(),
            pppd_quote(pass.c_str(), '\'').c_str());
    if (nvram_matchi("ppp_asyncmap", 1))
        o += "asyncmap 0\n";
    else
        o += "default-asyncmap\n";
    int wan_mtu = setting_int("wan_mtu", 0, 65535, 0);
    if (nvram_matchi("mtu_enable", 1) && wan_mtu > 0) {
        strcatf(o, "mtu %d\nmru %d\n", wan_mtu, wan_mtu);
    } else {
        int mtu = setting_int("pppoe_ppp_mtu", 0, 65535, 0), mru = setting_int("pppoe_ppp_mru", 0, 65535, 0);
        if (mtu > 0)
            strcatf(o, "mtu %d\n", mtu);
        if (mru > 0)
            strcatf(o, "mru %d\n", mru);
    }
    if (nvram_matchi("ppp_debug", 1))
        o += "debug\n";
    if (demand)
        strcatf(o,
                "demand\nidle %d\n10.112.112.112:10.112.112.113\nlcp-echo-interval %d\nlcp-echo-failure 10\n"
                "lcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n",
                idle, idle * 2);
    else
        o += "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n";
    if (nvram_matchi("ipv6_enable", 1) && dual) {
        o += "ipv6 ,\n";
    } else if (nvram_matchi("ipv6_enable", 1)) {
        o += "+ipv6\n";
        if (demand)
            o += "ipv6 ,::123\n";
    }
    return o;
}
