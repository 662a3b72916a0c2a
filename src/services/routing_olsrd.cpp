// The mesh routing daemon olsrd, for the operating mode "olsr".
//
// olsrd loads the plug-ins its file names and runs their code as root, so
// a plug-in comes only from the system's library directory; every other
// value of the generated file is a number, an address or an interface name
// that cannot leave its line.
#include <cctype>
#include <cstring>
#include <strings.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "core.h"
#include "nvram.h"
#include "routing.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

const char OLSRD_PLUGIN_DIR[] = "/usr/lib";

namespace {

const char TAG[] = "olsrd";

// A plug-in's file name: letters, digits, '_', '-' and '.', not
// beginning with '.', at most 127 characters.
bool plugin_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > 127 || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

bool plugin_path_ok(const std::string &path)
{
    std::string dir = std::string(OLSRD_PLUGIN_DIR) + "/";
    if (path.compare(0, dir.size(), dir) == 0)
        return plugin_name_ok(path.substr(dir.size()));
    return plugin_name_ok(path);
}

// The interface list: name and nine timing values (seconds, the last a
// link-quality factor 0..1).
const entry_field IFACE_FIELDS[] = {
    {FT_IFNAME},          {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 86400},
    {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 86400},
    {FT_DECIMAL, 0, 86400}, {FT_DECIMAL, 0, 1},
};
const char *const IFACE_KEYS[] = {"HelloInterval", "HelloValidityTime", "TcInterval", "TcValidityTime",
                                  "MidInterval",   "MidValidityTime",   "HnaInterval", "HnaValidityTime"};

// `olsrd_hna`: pairs of network address and dotted netmask, on one line or
// several; "" when unset or malformed (logged).
std::string hna_lines(void)
{
    const char *hna = nvram_safe_get("olsrd_hna");
    std::vector<std::string> words;
    std::string w;
    for (const char *n = foreach_first(hna, w, " \t\r\n"); !w.empty(); n = foreach_last(n, w, " \t\r\n"))
        words.push_back(w);
    std::string out;
    if (words.size() % 2)
        words.clear();
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (parse_ipv4(words[i].c_str(), nullptr) < 0 || parse_netmask(words[i + 1].c_str(), nullptr) < 0) {
            out.clear();
            break;
        }
        strcatf(out, "%s %s\n", words[i].c_str(), words[i + 1].c_str());
    }
    if (out.empty() && *hna)
        setting_log_bad("olsrd_hna", nullptr);
    return out;
}

} // namespace

const daemon_desc olsrd_desc = {
    "olsrd", "/tmp/olsrd.conf", 0644, olsrd_conf_text, {"olsrd", "-f", DAEMON_CONF, nullptr}, {nullptr},
};

int olsrd_plugins_fixed(const char *text)
{
    // Read as olsrd's scanner reads the file: a quoted string runs to the
    // next quote (line ends and '#' included), a comment from '#' outside a
    // string to the end of the line, and words end at blanks and braces.
    // Every LoadPlugin names its plug-in in the token after it.
    const std::string t = text ? text : "";
    bool want_path = false;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        std::string token;
        if (c == '#') {
            size_t nl = t.find('\n', i);
            i = nl == std::string::npos ? t.size() : nl + 1;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}') {
            if (want_path && (c == '{' || c == '}'))
                return 0;
            i++;
            continue;
        }
        bool quoted = c == '"';
        if (quoted) {
            size_t end = t.find('"', i + 1);
            if (end == std::string::npos)
                return 0;
            token = t.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = t.find_first_of(" \t\r\n{}\"#", i);
            if (end == std::string::npos)
                end = t.size();
            token = t.substr(i, end - i);
            i = end;
        }
        if (want_path) {
            if (!plugin_path_ok(token))
                return 0;
            want_path = false;
            continue;
        }
        if (!quoted && !strcasecmp(token.c_str(), "loadplugin"))
            want_path = true;
    }
    return want_path ? 0 : 1;
}

std::string olsrd_conf_text(void)
{
    const char *custom = nvram_safe_get("olsrd_conf");
    if (*custom) {
        if (olsrd_plugins_fixed(custom))
            return custom;
        yl_loginfo(TAG, "olsrd_conf loads a plug-in from outside %s: the generated file is used", OLSRD_PLUGIN_DIR);
        setting_log_bad("olsrd_conf", nullptr);
    }
    std::string t = "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n";
    if (const char *v = setting_decimal("olsrd_pollsize", 0, 60, nullptr))
        strcatf(t, "Pollrate\t%s\n", v);
    int redundancy = setting_int("olsrd_redundancy", 0, 2, -1);
    if (redundancy >= 0)
        strcatf(t, "TcRedundancy\t%d\n", redundancy);
    int coverage = setting_int("olsrd_coverage", 1, 255, 0);
    if (coverage > 0)
        strcatf(t, "MprCoverage\t%d\n", coverage);

    // The LAN's /24 network, for the plug-in and the console's access list.
    struct in_addr lan;
    std::string net;
    if (parse_ipv4(get_lan_ipaddr(), &lan) == 0 && lan.s_addr != 0) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&lan.s_addr);
        strcatf(t, "MainIp %d.%d.%d.%d\n", b[0], b[1], b[2], b[3]);
        net = strprintf("%d.%d.%d.0", b[0], b[1], b[2]);
    }

    if (nvram_matchi("olsrd_smartgw", 1)) {
        t += "RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\nRtTablePriority auto\n"
             "RtTableDefaultOlsrPriority auto\nRtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
             "SmartGateway yes\nSmartGatewayAllowNAT yes\nSmartGatewayUplink \"both\"\n"
             "SmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n";
    } else {
        t += "SmartGateway no\n";
    }

    int fisheye = setting_int("olsrd_lqfisheye", 0, 1, -1);
    if (fisheye >= 0)
        strcatf(t, "LinkQualityFishEye\t%d\n", fisheye);
    if (const char *v = setting_decimal("olsrd_lqaging", 0, 1, nullptr))
        strcatf(t, "LinkQualityAging\t%s\n", v);
    t += "LinkQualityAlgorithm    \"etx_ff\"\n";
    bool hysteresis = nvram_matchi("olsrd_hysteresis", 1);
    strcatf(t, "UseHysteresis\t%s\n", hysteresis ? "yes" : "no");
    if (hysteresis) {
        t += "LinkQualityLevel\t0\n";
    } else {
        int level = setting_int("olsrd_lqlevel", 0, 2, -1);
        if (level >= 0)
            strcatf(t, "LinkQualityLevel\t%d\n", level);
    }

    t += "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n";
    t += "\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\"\tPlParam \"ping\"\t\"141.1.1.1\"";
    t += "}\n";
    t += "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n\tPlParam \"Host\"\t\"127.0.0.1\"\n";
    if (!net.empty())
        strcatf(t, "\tPlParam \"Net\"\t\"%s 255.255.255.0\"\n", net.c_str());
    t += "}\n";
    t += "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n";
    if (!net.empty())
        strcatf(t, "\tNet\t%s 255.255.255.0\n", net.c_str());
    t += "}\n";

    for (const auto &e : setting_entries("olsrd_interfaces", "><:,", IFACE_FIELDS, 10, 127)) {
        strcatf(t, "Interface \"%s\"\n{\n", e[0].text.c_str());
        for (int i = 0; i < 8; i++)
            strcatf(t, "\t%s\t%s\n", IFACE_KEYS[i], e[size_t(i) + 1].text.c_str());
        strcatf(t, "\tLinkQualityMult\tdefault\t%s\n}\n", e[9].text.c_str());
    }

    std::string hna = hna_lines();
    if (!hna.empty())
        t += "Hna4{\n" + hna + "}\n";
    return t;
}

int start_olsrd(void)
{
    if (!nvram_match("wk_mode", "olsr"))
        return 0;
    stop_olsrd();
    insmod("ipip");
    // The smart gateway tunnels over IPv6: it stays on from now on.
    if (nvram_matchi("olsrd_smartgw", 1)) {
        nvram_set("ipv6_enable", "1");
        start_ipv6();
    }
    daemon_start(olsrd_desc, olsrd_conf_text());
    return 0;
}
