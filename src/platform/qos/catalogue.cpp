// The service catalogue: the services that access restrictions block by
// name and that client classes shape by name.
#include "qos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Keeps a constant table of named services, with a port range and a protocol code per row, and
// hands it out in two forms. get_filters_list gives the caller a heap copy of the whole table, to
// be released with free_filters, while get_filter_services renders the same rows as one tagged
// string. The codes defined here index the word list in qos_proto_word, so codes, words and the
// range check there have to change together.
enum { TCP = 1, UDP = 2, BOTH = 3, L7 = 4, DPI = 5, P2P = 6, RISK = 7 };

// Port ranges are inclusive. The row with the null name must stay last: a copied list carries no
// length, so that row is what marks its end.
const qos_filter services[] = {
    {"ftp", 20, 21, TCP},
    {"ssh", 22, 22, TCP},
    {"telnet", 23, 23, TCP},
    {"smtp", 25, 25, TCP},
    {"dns", 53, 53, BOTH},
    {"dhcp", 67, 68, UDP},
    {"tftp", 69, 69, UDP},
    {"http", 80, 80, TCP},
    {"kerberos", 88, 88, BOTH},
    {"pop3", 110, 110, TCP},
    {"nntp", 119, 119, TCP},
    {"ntp", 123, 123, UDP},
    {"imap", 143, 143, TCP},
    {"snmp", 161, 162, UDP},
    {"ldap", 389, 389, TCP},
    {"https", 443, 443, TCP},
    {"smb", 445, 445, TCP},
    {"isakmp", 500, 500, UDP},
    {"syslog", 514, 514, UDP},
    {"submission", 587, 587, TCP},
    {"ldaps", 636, 636, TCP},
    {"imaps", 993, 993, TCP},
    {"pop3s", 995, 995, TCP},
    {"openvpn", 1194, 1194, UDP},
    {"mssql", 1433, 1433, TCP},
    {"l2tp", 1701, 1701, UDP},
    {"pptp", 1723, 1723, TCP},
    {"mysql", 3306, 3306, TCP},
    {"rdp", 3389, 3389, TCP},
    {"stun", 3478, 3479, UDP},
    {"ipsec-nat-t", 4500, 4500, UDP},
    {"sip", 5060, 5061, BOTH},
    {"xmpp", 5222, 5223, TCP},
    {"postgresql", 5432, 5432, TCP},
    {"vnc", 5900, 5900, TCP},
    {"irc", 6667, 6667, TCP},
    {"http-alt", 8080, 8080, TCP},
    {"windows-telemetry", 0, 0, RISK},
    {"ad-telemetry", 0, 0, RISK},
    {"ubnt-telemetry", 0, 0, RISK},
    {"applejuice", 0, 0, P2P},
    {"ares", 0, 0, P2P},
    {"bearshare", 0, 0, P2P},
    {"bittorrent", 0, 0, P2P},
    {"directconnect", 0, 0, P2P},
    {"edonkey", 0, 0, P2P},
    {"gnutella", 0, 0, P2P},
    {"kazaa", 0, 0, P2P},
    {"mute", 0, 0, P2P},
    {"soulseek", 0, 0, P2P},
    {"waste", 0, 0, P2P},
    {"winmx", 0, 0, P2P},
    {"xdcc", 0, 0, P2P},
    {"rtsp", 0, 0, L7},
    {"skypetoskype", 0, 0, L7},
    {"skypeout", 0, 0, L7},
    {"quake-halflife", 0, 0, L7},
    {"worldofwarcraft", 0, 0, L7},
    {nullptr, 0, 0, 0},
};

// Leaves out the closing row, whose null name must not reach std::string in the loop below.
const size_t service_count = sizeof(services) / sizeof(*services) - 1;

// The length comes before the text, so a value may itself contain colons: "$PORT:" with "20:21"
// becomes "$PORT:005:20:21".
void item(std::string &out, const char *marker, const std::string &value)
{
    char head[16];
    snprintf(head, sizeof(head), "%s%03zu:", marker, value.size());
    out += head;
    out += value;
}

} // namespace

const char *qos_proto_word(int proto)
{
    static const char *const words[] = {"", "tcp", "udp", "both", "l7", "dpi", "p2p", "risk"};
    return proto >= 1 && proto <= 7 ? words[proto] : "";
}

qos_filter *get_filters_list(void)
{
    qos_filter *list = static_cast<qos_filter *>(malloc(sizeof(services)));
    if (list)
        memcpy(list, services, sizeof(services));
    return list;
}

void free_filters(qos_filter *list)
{
    free(list);
}

char *get_filter_services(int)
{
    std::string out;
    for (size_t i = 0; i < service_count; i++) {
        const qos_filter &s = services[i];
        item(out, "$NAME:", s.name);
        item(out, "$PROT:", qos_proto_word(s.proto));
        item(out, "$PORT:", std::to_string(s.portstart) + ":" + std::to_string(s.portend));
        out += "<&nbsp;>";
    }
    // The string is allocated by strdup, so the caller has to free it; it is null when memory runs
    // out.
    return strdup(out.c_str());
}
