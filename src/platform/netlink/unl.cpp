// Generic-netlink requests: one socket per user, synchronous, replies
// delivered to a callback.
#include "unl.h"

#include <cerrno>
#include <ctime>
#include <netlink/genl/ctrl.h>
#include <netlink/socket.h>
#include <poll.h>

// Runs netlink exchanges over libnl: an init call opens the socket, unl_request sends a message
// and reads until the reply has ended, and unl_free closes the socket. The libnl callbacks write
// their outcome into a state struct on the stack of the calling function, whose receive loop tests
// it after each read. unl_wait uses the same scheme with a deadline, for messages that arrive
// unasked. Failures come back as negative errno values.
int unl_genl_init(struct unl *unl, const char *family)
{
    unl->sock = nullptr;
    unl->family_id = -1;
    struct nl_sock *sock = nl_socket_alloc();
    if (!sock)
        return -ENOMEM;
    int err = genl_connect(sock);
    if (err < 0) {
        nl_socket_free(sock);
        return -ENOTCONN;
    }
    int id = genl_ctrl_resolve(sock, family);
    if (id < 0) {
        nl_socket_free(sock);
        return -ENOENT;
    }
    unl->sock = sock;
    unl->family_id = id;
    return 0;
}

// The socket is stored in unl only once it is connected, so after a failure sock is null and
// unl_free has nothing to release.
int unl_netlink_init(struct unl *unl, int protocol)
{
    unl->sock = nullptr;
    unl->family_id = 0;
    struct nl_sock *sock = nl_socket_alloc();
    if (!sock)
        return -ENOMEM;
    if (nl_connect(sock, protocol) < 0) {
        nl_socket_free(sock);
        return -ENOTCONN;
    }
    unl->sock = sock;
    return 0;
}

int unl_route_init(struct unl *unl) { return unl_netlink_init(unl, NETLINK_ROUTE); }

// The caller owns the returned message until unl_request takes it. Port and sequence number are
// left for the send to fill in.
struct nl_msg *unl_genl_msg(struct unl *unl, int cmd, bool dump)
{
    if (!unl->sock)
        return nullptr;
    struct nl_msg *msg = nlmsg_alloc();
    if (!msg)
        return nullptr;
    // A dump ends with its own end message; a single request asks for an
    // acknowledgement so the reply loop always has an end to wait for.
    if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, unl->family_id, 0, dump ? NLM_F_DUMP : NLM_F_ACK, (uint8_t)cmd, 0)) {
        nlmsg_free(msg);
        return nullptr;
    }
    return msg;
}

namespace {

// Lives for one exchange. done ends the receive loop, while stopped only mutes the handler.
struct request_state {
    int (*handler)(struct nl_msg *, void *);
    void *arg;
    int stopped;
    int done;
    int error;
};

// A handler that stops early only stops seeing replies: the rest of the
// reply is still read, so the socket holds nothing stale for the next
// request.
int on_valid(struct nl_msg *msg, void *p)
{
    auto *st = static_cast<request_state *>(p);
    if (st->handler && !st->stopped && st->handler(msg, st->arg) == NL_STOP)
        st->stopped = 1;
    return NL_OK;
}

int on_finish(struct nl_msg *, void *p)
{
    static_cast<request_state *>(p)->done = 1;
    return NL_STOP;
}

int on_ack(struct nl_msg *, void *p)
{
    static_cast<request_state *>(p)->done = 1;
    return NL_STOP;
}

int on_error(struct sockaddr_nl *, struct nlmsgerr *err, void *p)
{
    auto *st = static_cast<request_state *>(p);
    // The kernel's code is already a negative errno, so unl_request can return it unchanged.
    st->error = err->error;
    st->done = 1;
    return NL_STOP;
}

} // namespace

// Takes ownership of msg and frees it on failure as well as success, so the caller must not touch
// it afterwards.
int unl_request(struct unl *unl, struct nl_msg *msg, int (*handler)(struct nl_msg *, void *), void *arg)
{
    if (!msg)
        return -EINVAL;
    if (!unl->sock) {
        nlmsg_free(msg);
        return -ENOTCONN;
    }
    struct nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    request_state st = {handler, arg, 0, 0, 0};
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_valid, &st);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &st);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, on_ack, &st);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &st);

    int err = nl_send_auto(unl->sock, msg);
    nlmsg_free(msg);
    if (err < 0) {
        nl_cb_put(cb);
        return -EIO;
    }
    // One read may not hold the whole answer, since a dump can span several datagrams; reading
    // goes on until the finish, ack or error callback sets done.
    while (!st.done) {
        err = nl_recvmsgs(unl->sock, cb);
        // A receive error counts only while done is unset; once an end or a kernel error is
        // recorded, that result stands.
        if (err < 0 && !st.done) {
            st.error = -EIO;
            break;
        }
    }
    nl_cb_put(cb);
    return st.error;
}

// Clearing sock lets a second call pass without freeing twice and makes later requests return
// -ENOTCONN.
void unl_free(struct unl *unl)
{
    if (unl->sock)
        nl_socket_free(unl->sock);
    unl->sock = nullptr;
    unl->family_id = -1;
}

int unl_genl_subscribe(struct unl *unl, const char *family, const char *group)
{
    if (!unl->sock || unl->family_id < 0)
        return -ENOTCONN;
    int id = genl_ctrl_resolve_grp(unl->sock, family, group);
    if (id < 0)
        return -ENOENT;
    // Events carry no sequence number of ours.
    nl_socket_disable_seq_check(unl->sock);
    if (nl_socket_add_membership(unl->sock, id) < 0)
        return -EIO;
    return 0;
}

namespace {

struct wait_state {
    int (*handler)(struct nl_msg *, void *);
    void *arg;
    int stopped;
};

// One nl_recvmsgs call can deliver several messages; those after the handler's NL_STOP are
// dropped.
int on_event(struct nl_msg *msg, void *p)
{
    auto *st = static_cast<wait_state *>(p);
    if (!st->stopped && st->handler(msg, st->arg) == NL_STOP)
        st->stopped = 1;
    return NL_OK;
}

// The monotonic clock keeps a change of the wall time from moving the deadline. 5 s and 250000000
// ns give 5250.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Returns 1 when the handler stopped the wait, 0 at the deadline and a negative errno on failure.
// The handler must not be null, as on_event calls it without a test.
int unl_wait(struct unl *unl, int timeout_ms, int (*handler)(struct nl_msg *, void *), void *arg)
{
    if (!unl->sock)
        return -ENOTCONN;
    struct nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return -ENOMEM;
    wait_state st = {handler, arg, 0};
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_event, &st);
    long long end = now_ms() + timeout_ms;
    int ret = 0;
    while (!st.stopped) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {nl_socket_get_fd(unl->sock), POLLIN, 0};
        int n = poll(&pfd, 1, (int)left);
        // After a signal the loop computes left afresh: interrupted 300 ms into a wait of 1000, it
        // polls for the other 700.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ret = -errno;
            break;
        }
        if (n == 0)
            break;
        if (nl_recvmsgs(unl->sock, cb) < 0 && !st.stopped) {
            ret = -EIO;
            break;
        }
    }
    nl_cb_put(cb);
    return ret < 0 ? ret : st.stopped;
}
