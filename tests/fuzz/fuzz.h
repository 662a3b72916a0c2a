// Shared by the fuzz targets: each target is one file with
// LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize when it needs a private
// place), linked with libFuzzer in the fuzz build and with replay.cpp in
// the ordinary builds, where its corpus runs as a test.
//
// Inputs of the text targets are fields separated by NUL bytes: neither a
// setting nor an environment value can hold a NUL, so every other byte is
// fair game inside a field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// A broken property: what and where, then abort so that libFuzzer keeps
// the input and the replay test fails.
#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: %s does not hold: ", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                 \
            fputc('\n', stderr);                                                          \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

namespace fuzz {

inline std::vector<std::string> fields(const uint8_t *data, size_t size, size_t max = 64)
{
    std::vector<std::string> out;
    std::string_view s(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (out.size() < max) {
        size_t nul = s.find('\0', pos);
        out.emplace_back(s.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
        if (nul == std::string_view::npos)
            break;
        pos = nul + 1;
    }
    return out;
}

// A shown form of a value for a failure message.
// An event environment from the fields: vars[i] set to field i, the
// variables past the last field unset; the fields.
inline std::vector<std::string> env_fields(const uint8_t *data, size_t size, const char *const vars[], size_t n)
{
    std::vector<std::string> f = fields(data, size, n);
    for (size_t i = 0; i < n; i++) {
        if (i < f.size())
            setenv(vars[i], f[i].c_str(), 1);
        else
            unsetenv(vars[i]);
    }
    return f;
}

inline std::string shown(std::string_view v)
{
    std::string out;
    for (unsigned char c : v.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

inline bool has_byte(std::string_view v, const char *set)
{
    return v.find_first_of(set) != std::string_view::npos;
}

inline bool has_control(std::string_view v)
{
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

inline bool put(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    return ok;
}

// The process's own /tmp (a tmpfs in a private mount namespace) and no
// system log: millions of refused values must neither reach the host's
// syslog nor leave files behind. A normal user gets a user namespace
// first. Without namespaces (a container that forbids them) the target
// still runs: its store lives in a directory of its own under /tmp and
// log lines go wherever /dev/log leads. True when /tmp is private.
inline bool private_tmp()
{
    static int done = -1;
    if (done >= 0)
        return done;
    bool ok;
    if (geteuid() == 0) {
        ok = unshare(CLONE_NEWNS) == 0;
    } else {
        std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
             put("/proc/self/uid_map", ("0 " + uid + " 1").c_str()) &&
             put("/proc/self/gid_map", ("0 " + gid + " 1").c_str());
    }
    ok = ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    struct stat st;
    if (ok && lstat("/dev/log", &st) == 0)
        mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);
    std::string root = "/tmp/fuzz-store";
    if (!ok) {
        char tmpl[] = "/tmp/fuzz-store.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        static std::string keep;
        keep = root;
        atexit([] {
            nftw(keep.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        });
    }
    setenv("NVRAM_LIVE_DIR", (root + "/live").c_str(), 1);
    setenv("NVRAM_PERSIST_DIR", (root + "/persist").c_str(), 1);
    done = ok;
    return ok;
}

} // namespace fuzz
