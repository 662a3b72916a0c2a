// The IPv4 packet filter's tables, as the loader's own socket request
// reports them.
#include "kernel.h"

#include <cerrno>
#include <cstring>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <sys/socket.h>
#include <unistd.h>

int kxt_extra_entries(const char *table, int *extra)
{
    if (!table || strlen(table) >= XT_TABLE_MAXNAMELEN)
        return -EINVAL;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return -errno;
    ipt_getinfo info{};
    strcpy(info.name, table);
    socklen_t len = sizeof(info);
    int r = getsockopt(fd, IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) == 0 ? 0 : -errno;
    close(fd);
    if (r)
        return r;
    // Each built-in chain is one entry (its policy); the table ends in one
    // error entry.
    int builtin = __builtin_popcount(info.valid_hooks);
    *extra = (int)info.num_entries - builtin - 1;
    return 0;
}
