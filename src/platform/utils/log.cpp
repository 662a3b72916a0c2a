// System log lines. The tag names the daemon or service a line is about.
//
// Lines go straight to syslogd's socket /dev/log in the classic format
// "<priority>Mmm dd hh:mm:ss tag: message". Unlike syslog(3), a full
// socket never blocks us for good: a line waits up to half a second for
// syslogd to make room, and while syslogd does not read at all (stopped,
// hung on its file) lines are dropped at once instead of hanging every
// service command behind it.
#include "nvram.h"
#include "utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int log_fd = -1;
int log_type = SOCK_DGRAM;
bool log_stuck = false;
const int LOG_WAIT_MS = 500;

bool log_connect(void)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, "/dev/log");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
            log_fd = fd;
            log_type = type;
            return true;
        }
        int e = errno;
        close(fd);
        if (e != EPROTOTYPE)
            return false;
    }
    return false;
}

void log_close(void)
{
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

// 0 sent, -1 dropped.
int log_send(const std::string &line)
{
    size_t len = line.size() + (log_type == SOCK_STREAM ? 1 : 0); // a NUL ends a stream record
    for (int attempt = 0; attempt < 2; attempt++) {
        if (log_fd < 0 && !log_connect())
            return -1;
        int waited = 0;
        for (;;) {
            if (send(log_fd, line.c_str(), len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                log_stuck = false;
                return 0;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break; // syslogd went away or restarted: connect again
            if (log_stuck || waited >= LOG_WAIT_MS) {
                log_stuck = true;
                return -1;
            }
            struct pollfd p = {log_fd, POLLOUT, 0};
            struct timespec t0, t1;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            poll(&p, 1, LOG_WAIT_MS - waited);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            waited += (int)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000) + 1;
        }
        log_close();
    }
    return -1;
}

void vlog(int prio, const char *tag, const char *fmt, va_list ap) UFMT(3, 0);
void vlog(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (!tag || !*tag)
        tag = "service";
    int saved = errno;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string line;
    strcatf(line, "<%d>%s %s: ", LOG_DAEMON | prio, stamp, tag);
    vstrcatf(line, fmt, ap);
    log_send(line);
    errno = saved;
}

} // namespace

void yl_loginfo(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_INFO, tag, fmt, ap);
    va_end(ap);
}

static int debug_mask = -1;

int yl_debug_enabled(int cls)
{
    if (cls < 0 || cls > 31)
        return 0;
    if (debug_mask < 0)
        debug_mask = (int)std::strtoul(nvram_safe_get("debug_classes"), nullptr, 0);
    return (debug_mask >> cls) & 1;
}

void yl_debug(int cls, const char *fmt, ...)
{
    if (!yl_debug_enabled(cls))
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_DEBUG, "service", fmt, ap);
    va_end(ap);
}

void yl_logstart(const char *tag, int status)
{
    if (status == 0)
        yl_loginfo(tag, "daemon successfully started");
    else
        yl_loginfo(tag, "daemon failed to start (status %d)", status);
}

void yl_logprio(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(prio & LOG_PRIMASK, tag, fmt, ap);
    va_end(ap);
}
