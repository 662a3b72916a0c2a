// Queries about the WAN connection and names the WAN start sets.
#include "nvram.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Whole names are compared, so a new PPP-based protocol must be added to this table, or
// check_wan_link will judge it by its address.
static int ppp_proto(const char *proto)
{
    static const char *const ppp[] = {"pppoe", "pppoe_dual", "pptp", "l2tp", "heartbeat", "3g", "pppoa"};
    for (const char *p : ppp)
        if (!std::strcmp(proto, p))
            return 1;
    return 0;
}

int check_wan_link(int index)
{
    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "disabled"))
        return 0;
    // For PPP protocols the link file alone decides; index picks which of the two files is looked
    // at.
    if (ppp_proto(proto))
        return f_exists(index ? "/tmp/ppp/link_1" : "/tmp/ppp/link") ? 1 : 0;
    // Without PPP there is only the one connection, so a second link is never up.
    if (index)
        return 0;
    const char *ip = nvram_safe_get("wan_ipaddr");
    // The flag alone is not enough: the stored address must also be set and differ from 0.0.0.0.
    return nvram_matchi("wanup", 1) && *ip && std::strcmp(ip, "0.0.0.0") ? 1 : 0;
}

// Returns the first address of the family on the interface, or null. The pointer refers to buf's
// storage, so it is valid only while buf lives unchanged; when null is returned, buf has not been
// touched.
const char *getifaddr(std::string &buf, const char *ifname, int family, int flags)
{
    struct ifaddrs *list = nullptr;
    if (!ifname || getifaddrs(&list) < 0)
        return nullptr;
    const char *found = nullptr;
    for (struct ifaddrs *ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr, so that test
        // must come first.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != family || std::strcmp(ifa->ifa_name, ifname))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        } else if (family == AF_INET6) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ifa->ifa_addr);
            // Link-local IPv6 addresses are skipped unless flags is 1, and the search goes on to
            // the interface's next address.
            if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) && flags != 1)
                continue;
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        } else {
            continue;
        }
        // Copied because text ends with this pass of the loop and the list is freed before the
        // return.
        buf = text;
        found = buf.c_str();
    }
    freeifaddrs(list);
    return found;
}

const char *getIPFromName(const char *name, std::string &buf)
{
    buf = "0.0.0.0";
    if (!name || !*name)
        return buf.c_str();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // IPv4 only, which makes the sockaddr_in cast below valid. Fixing one socket type keeps
    // getaddrinfo from listing an address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<struct sockaddr_in *>(res->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)))
            buf = text;
    }
    if (res)
        freeaddrinfo(res);
    return buf.c_str();
}

void set_host_domain_name(void)
{
    const char *host = nvram_safe_get("wan_hostname");
    // The fallback is for an empty setting only. A wan_hostname that fails valid_hostname is not
    // replaced by router_name, and the system's name stays as it was. The domain below follows the
    // same rule.
    if (!*host)
        host = nvram_safe_get("router_name");
    if (*host && valid_hostname(host))
        sethostname(host, std::strlen(host));
    const char *domain = nvram_safe_get("wan_domain");
    if (!*domain)
        domain = nvram_safe_get("wan_get_domain");
    if (*domain && valid_domain(domain))
        setdomainname(domain, std::strlen(domain));
}
