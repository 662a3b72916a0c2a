// WAN generations: which start of the WAN a lease or link belongs to.
//
// The DHCP hook and the PPP hook run as separate processes and may still be
// busy (a slow ".ipup" script, a service restart) when the WAN is stopped or
// started again. The counter in /var/run/wan.generation is bumped by every
// start and stop; completion compares and sets `wanup` while holding the
// file's lock, so a stop can never be overtaken by the completion of the
// WAN it stopped. The file is a lock as well as a counter, so it is
// rewritten in place rather than replaced by a rename.
#include "nvram.h"
#include "parse.h"
#include "utils.h"
#include "wan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char GEN_FILE[] = "/var/run/wan.generation";

static bool taken = false;
static bool reported = false;
static uint64_t mine = 0;

static int lock_gen(void)
{
    int fd = open(GEN_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) < 0)
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    return fd;
}

static uint64_t read_gen(int fd)
{
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    char *nl = std::strchr(buf, '\n');
    if (nl)
        *nl = 0;
    uint64_t v = 0;
    parse_uint(buf, 0, UINT64_MAX, &v);
    return v;
}

static uint64_t bump_locked(int fd)
{
    uint64_t v = read_gen(fd) + 1;
    std::string text = std::to_string(v) + "\n";
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text.data(), text.size(), 0) < 0)
        yl_loginfo("wan", "cannot record the WAN generation in %s", GEN_FILE);
    return v;
}

void wan_generation_bump(void)
{
    int fd = lock_gen();
    if (fd < 0)
        return;
    mine = bump_locked(fd);
    taken = true;
    reported = false;
    close(fd);
}

void wan_generation_stop(void)
{
    int fd = lock_gen();
    if (fd >= 0)
        bump_locked(fd);
    nvram_set("wanup", "0");
    if (fd >= 0)
        close(fd);
}

void wan_generation_take(void)
{
    if (taken)
        return;
    int fd = lock_gen();
    if (fd < 0)
        return;
    mine = read_gen(fd);
    taken = true;
    close(fd);
}

static int stale_locked(int fd)
{
    if (!taken || read_gen(fd) == mine)
        return 0;
    if (!reported)
        yl_loginfo("wan", "the WAN was stopped or started again meanwhile: this completion ends here");
    reported = true;
    return 1;
}

int wan_generation_stale(void)
{
    int fd = lock_gen();
    if (fd < 0)
        return 0;
    int r = stale_locked(fd);
    close(fd);
    return r;
}

int wan_generation_complete(void)
{
    int fd = lock_gen();
    int r = fd >= 0 ? stale_locked(fd) : 0;
    if (!r)
        nvram_set("wanup", "1");
    if (fd >= 0)
        close(fd);
    return r ? -1 : 0;
}
