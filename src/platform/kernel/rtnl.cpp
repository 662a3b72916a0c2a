// One routing-netlink request and the interface requests the rest of the
// kernel layer is built on.
#include "rtnl.h"
#include "parse.h"
#include "unl.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Builds routing-netlink messages, sends each over a socket opened for that one call, and unpacks
// the replies; ioctl requests likewise get a socket of their own. A caller takes a message from
// rtnl_msg, appends attributes such as those of rtnl_put_addr, and gives it to rtnl_call, which
// frees it. Inside the reply handler, rtnl_parse and rtnl_get_addr turn attributes back into
// records.
struct nl_msg *rtnl_msg(int type, int flags, const void *hdr, size_t len)
{
    struct nl_msg *msg = nlmsg_alloc_simple(type, NLM_F_REQUEST | flags);
    if (!msg)
        return nullptr;
    // Padding to NLMSG_ALIGNTO makes the attributes start on a 4-byte boundary: a 1-byte header
    // takes up 4.
    if (nlmsg_append(msg, const_cast<void *>(hdr), len, NLMSG_ALIGNTO) < 0) {
        nlmsg_free(msg);
        return nullptr;
    }
    return msg;
}

int rtnl_call(struct nl_msg *msg, int (*handler)(struct nl_msg *, void *), void *arg)
{
    // The null of a failed rtnl_msg can be passed straight in and comes back as -ENOMEM.
    if (!msg)
        return -ENOMEM;
    struct unl sock;
    int err = unl_route_init(&sock);
    if (err < 0) {
        nlmsg_free(msg);
        return err;
    }
    // Requests that are not dumps ask for an acknowledgement, so that the
    // reply loop always has an end and the kernel's error comes back.
    struct nlmsghdr *h = nlmsg_hdr(msg);
    if (!(h->nlmsg_flags & NLM_F_DUMP))
        h->nlmsg_flags |= NLM_F_ACK;
    err = unl_request(&sock, msg, handler, arg);
    unl_free(&sock);
    return err;
}

// The returned header and the tb entries point into msg, so copy out what must outlive it.
void *rtnl_parse(struct nl_msg *msg, size_t hdrlen, struct nlattr **tb, int max)
{
    struct nlmsghdr *h = nlmsg_hdr(msg);
    if (nlmsg_parse(h, (int)hdrlen, tb, max, nullptr) < 0)
        return nullptr;
    return nlmsg_data(h);
}

int kname_check(const char *name) { return parse_ifname(name) == 0 ? 0 : -EINVAL; }

int kioctl(unsigned long req, void *arg)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // errno is saved before close, which could overwrite it.
    int r = ioctl(fd, req, arg) < 0 ? -errno : 0;
    close(fd);
    return r;
}

int kifreq(unsigned long req, const char *name, struct ifreq &ifr)
{
    if (kname_check(name) < 0)
        return -EINVAL;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    return kioctl(req, &ifr);
}

int rtnl_put_addr(struct nl_msg *msg, int type, const kaddr &a)
{
    return nla_put(msg, type, a.family == AF_INET ? 4 : 16, a.bytes);
}

// A missing attribute, another family or a wrong length leaves out untouched, so the caller must
// initialise it.
void rtnl_get_addr(struct nlattr *attr, int family, kaddr &out)
{
    if (!attr)
        return;
    int want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (!want || nla_len(attr) != want)
        return;
    out.family = family;
    std::memcpy(out.bytes, nla_data(attr), want);
}
