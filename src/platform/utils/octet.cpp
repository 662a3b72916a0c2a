// One octet of a dotted IPv4 address text.
#include <cstdlib>

#include "utils.h"

int get_single_ip(const char *addr, int index)
{
    if (!addr || index < 0 || index > 3)
        return 0;
    const char *p = addr;
    for (int i = 0; i < index; i++) {
        while (*p && *p != '.')
            p++;
        if (!*p)
            return 0;
        p++;
    }
    return atoi(p);
}
