// Whole files: built in memory, written in one step so no reader ever sees
// half of one.
#include "utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Formats text into strings and moves whole files between disk and memory. The formatters all go
// through vstrcatf, which appends, so a text can grow piece by piece before write_file puts it in
// a temporary sibling and renames that over the target. Both readers share read_fd_all and swap
// the data into the caller's string only on success, so a failed read leaves it untouched. The
// file functions return -1 on failure.
void vstrcatf(std::string &out, const char *fmt, va_list ap)
{
    char small[256];
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0) {
        // n leaves out the terminating NUL: 255 characters still fit in small, 256 need the second
        // pass.
        if ((size_t)n < sizeof small) {
            out.append(small, (size_t)n);
        } else {
            size_t at = out.size();
            // One byte extra for the NUL vsnprintf writes, cut off again below.
            out.resize(at + (size_t)n + 1);
            vsnprintf(&out[at], (size_t)n + 1, fmt, ap2);
            out.resize(at + (size_t)n);
        }
    }
    va_end(ap2);
}

void strcatf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vstrcatf(out, fmt, ap);
    va_end(ap);
}

std::string strprintf(const char *fmt, ...)
{
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    vstrcatf(out, fmt, ap);
    va_end(ap);
    return out;
}

static int write_all(int fd, const char *p, size_t len)
{
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // write may accept only part of the data; go on with the rest.
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int write_file(const char *path, const std::string &text, mode_t mode)
{
    if (!path || !*path)
        return -1;
    std::string tmp = path;
    size_t slash = tmp.rfind('/');
    std::string dir = slash == std::string::npos ? "." : tmp.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? tmp : tmp.substr(slash + 1);
    // Same directory as the target, since rename cannot cross file systems: "/tmp/TZ" gives
    // "/tmp/.TZ.XXXXXX".
    tmp = dir + "." + base + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    // mkostemp creates 0600; the final mode is set before the rename so the
    // file never appears with wider rights than asked.
    int ok = write_all(fd, text.data(), text.size()) == 0 && fchmod(fd, mode) == 0;
    if (close(fd) < 0)
        ok = 0;
    if (!ok || rename(tmp.c_str(), path) < 0) {
        // unlink may change errno, and the caller should see the first failure.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// Reads fd to its end and closes it, whatever the outcome.
static int read_fd_all(int fd, std::string &data)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        data.append(buf, (size_t)n);
    }
    close(fd);
    return 0;
}

int read_file(const char *path, std::string &out)
{
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string data;
    if (read_fd_all(fd, data) < 0)
        return -1;
    out.swap(data);
    // An empty file gives 0, so callers that need content test for > 0.
    return (int)out.size();
}

int open_own_file(const char *path, int flags, mode_t mode)
{
    if (!path)
        return -1;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    // Checked on the descriptor, so the answer concerns the file actually opened, whatever the
    // path names by now.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int read_regular_file(const char *path, std::string &out, mode_t *mode)
{
    if (!path)
        return -1;
    // O_NONBLOCK: a fifo planted in place of the file must not hang us.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    std::string data;
    if (read_fd_all(fd, data) < 0)
        return -1;
    if (mode)
        *mode = st.st_mode & 07777;
    out.swap(data);
    return (int)out.size();
}

int make_own_dir(const char *path, mode_t mode)
{
    if (!path)
        return -1;
    // An existing entry is accepted here and judged by the checks below.
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return -1;
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR.
    if (lstat(path, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // mkdir's mode is narrowed by the umask and ignored for an existing directory, so it is set
    // here.
    return chmod(path, mode);
}
