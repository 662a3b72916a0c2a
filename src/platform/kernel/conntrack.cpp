// Connection tracking by netfilter netlink: the table flushed.
#include "kernel.h"
#include "unl.h"

#include <cerrno>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

int kconntrack_flush(int family)
{
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return -EINVAL;
    // A delete without a tuple is the kernel's flush of the family.
    struct nl_msg *msg =
        nlmsg_alloc_simple((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST | NLM_F_ACK);
    if (!msg)
        return -ENOMEM;
    struct nfgenmsg h = {};
    h.nfgen_family = (unsigned char)family;
    h.version = NFNETLINK_V0;
    if (nlmsg_append(msg, &h, sizeof h, NLMSG_ALIGNTO) < 0) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    struct unl sock;
    int err = unl_netlink_init(&sock, NETLINK_NETFILTER);
    if (err < 0) {
        nlmsg_free(msg);
        return err;
    }
    err = unl_request(&sock, msg, nullptr, nullptr);
    unl_free(&sock);
    return err;
}
