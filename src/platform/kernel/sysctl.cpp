// sysctls and other single-value kernel files.
#include "kernel.h"
#include "utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int kfile_write(const char *path, const char *value)
{
    if (!path || !value)
        return -EINVAL;
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    size_t len = std::strlen(value);
    ssize_t n;
    do {
        n = write(fd, value, len);
    } while (n < 0 && errno == EINTR);
    int r = n == (ssize_t)len ? 0 : n < 0 ? -errno : -EIO;
    if (close(fd) < 0 && r == 0)
        r = -errno;
    return r;
}

namespace {

// The file of a key: dots become slashes unless the key is already a path
// (the form that can hold an interface name with a dot).
int sysctl_path(const char *key, std::string &path)
{
    if (!key || !*key || key[0] == '/' || key[0] == '.')
        return -EINVAL;
    std::string rel = key;
    if (rel.find('/') == std::string::npos)
        for (char &c : rel)
            if (c == '.')
                c = '/';
    // No component may climb out of /proc/sys.
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return -EINVAL;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    path = "/proc/sys/" + rel;
    return 0;
}

} // namespace

int ksysctl_set(const char *key, const char *value)
{
    std::string path;
    int r = sysctl_path(key, path);
    return r < 0 ? r : kfile_write(path.c_str(), value);
}

int ksysctl_get(const char *key, std::string &value)
{
    std::string path, text;
    int r = sysctl_path(key, path);
    if (r < 0)
        return r;
    if (read_file(path.c_str(), text) < 0)
        return errno ? -errno : -EIO;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    value = text;
    return 0;
}

int kerrno(int r)
{
    if (r >= 0)
        return 0;
    errno = -r;
    return -1;
}
