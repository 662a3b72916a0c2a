// getifaddr_any: one address of an interface, read with getifaddrs(3).
#include "utils.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

// Walks the getifaddrs list for the first address of the wanted family on one interface and
// returns its text in buf. For IPv6 a link-local address is only a fallback, used when the list
// holds no other. The result points into buf, which is left alone when null is returned.
const char *getifaddr_any(std::string &buf, const char *ifname, int family)
{
    struct ifaddrs *list = nullptr;
    if (!ifname || getifaddrs(&list) != 0)
        return nullptr;
    std::string linklocal;
    bool found = false;
    for (struct ifaddrs *a = list; a && !found; a = a->ifa_next) {
        // An entry may carry no address at all, so the null test has to precede the family test.
        if (!a->ifa_addr || a->ifa_addr->sa_family != family || strcmp(a->ifa_name, ifname))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(a->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
                buf = text;
                found = true;
            }
        } else if (family == AF_INET6) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(a->ifa_addr);
            if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)))
                continue;
            if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) {
                // Keeps the first link-local address and goes on looking for a wider one.
                if (linklocal.empty())
                    linklocal = text;
            } else {
                buf = text;
                found = true;
            }
        }
    }
    freeifaddrs(list);
    if (!found && !linklocal.empty()) {
        buf = linklocal;
        found = true;
    }
    return found ? buf.c_str() : nullptr;
}
