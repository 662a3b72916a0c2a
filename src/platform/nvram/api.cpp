// Convenience calls of the settings store, all built on nvram_get/nvram_set.
#include "nvram.h"
#include "store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Reads, compares and writes settings through nvram_get and nvram_set, adding integer conversion,
// defaults and printf-style key names. The variadic calls format their key and pass it to the
// matching plain call. Plain reads turn an unset setting into empty text or 0, while the default
// calls treat an empty one as unset too. Of these, the get calls also store the default they fall
// back on, whereas the match calls leave the store alone. The last group copies a value to a file
// or stream.
std::string vformat(const char *fmt, va_list ap) NVFMT(1, 0);
std::string vformat(const char *fmt, va_list ap)
{
    // The first pass only measures, and it works on a copy because vsnprintf uses up the list it
    // is given. For "wl%d_ssid" with 0 it returns 8.
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    std::string s;
    if (n > 0) {
        s.resize(size_t(n));
        // The extra byte is the terminating NUL, which lands on the string's own terminator. A
        // format error or an empty result skips this and gives an empty key.
        vsnprintf(s.data(), size_t(n) + 1, fmt, ap);
    }
    return s;
}

// A macro, because va_start must run in the variadic function itself; fmt has to be that
// function's last named parameter.
#define BUILD_KEY(key, fmt)                                                                        \
    std::string key;                                                                               \
    do {                                                                                           \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        key = vformat(fmt, ap);                                                                    \
        va_end(ap);                                                                                \
    } while (0)

// A setting "has no value" for the default calls when it is unset or empty,
// as factory defaults and boot code expect: an emptied setting gets its
// default back.
bool has_value(const char *v) { return v && *v; }

int text_to_int(const char *v) { return v ? atoi(v) : 0; }

// Returns -1 for an unset setting but writes an empty file for an empty one. Until the rename,
// whatever stood at path stays as it was.
int write_value(const char *key, const char *path)
{
    const char *v = nvram_get(key);
    if (!v || !path)
        return -1;
    // Values often are keys and certificates: nobody but root reads them
    // (mkostemp makes the file 0600). A fresh name of our own, never a
    // fixed one another user could have planted a link at in /tmp; the
    // rename replaces whatever is at path without following it.
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp replaces the X's in place, so tmp then holds the real name that rename and unlink
    // need. It lies beside path, which keeps the rename within one directory.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = strlen(v);
    bool ok = true;
    while (len && ok) {
        ssize_t n = write(fd, v, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Short writes are normal: the loop moves v forward and goes on with what is left.
        ok = n > 0;
        if (ok) {
            v += n;
            len -= size_t(n);
        }
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

const char *nvram_safe_get(const char *key)
{
    const char *v = nvram_get(key);
    return v ? v : "";
}

int nvram_geti(const char *key) { return text_to_int(nvram_get(key)); }

// The result may be def itself, when the store refuses it, so def must live as long as the caller
// uses the result.
const char *nvram_default_get(const char *key, const char *def)
{
    const char *v = nvram_get(key);
    if (has_value(v))
        return v;
    if (!def)
        def = "";
    if (nvram_set(key, def) == 0) {
        v = nvram_get(key);
        if (v)
            return v;
    }
    return def;
}

// def is returned even if storing it failed.
int nvram_default_geti(const char *key, int def)
{
    const char *v = nvram_get(key);
    if (has_value(v))
        return atoi(v);
    nvram_seti(key, def);
    return def;
}

// An unset setting matches "", and a null text matches nothing, so nvram_invmatch returns 1 for a
// null text.
int nvram_match(const char *key, const char *text)
{
    return text && strcmp(nvram_safe_get(key), text) == 0;
}

// Compares decimal text, not numbers: an unset setting does not match 0 although nvram_geti
// returns 0 for it, and "01" does not match 1.
int nvram_matchi(const char *key, int value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return nvram_match(key, buf);
}

int nvram_invmatch(const char *key, const char *text) { return !nvram_match(key, text); }

int nvram_invmatchi(const char *key, int value) { return !nvram_matchi(key, value); }

int nvram_default_match(const char *key, const char *text, const char *def)
{
    const char *v = nvram_get(key);
    if (!has_value(v))
        v = def ? def : "";
    return text && strcmp(v, text) == 0;
}

int nvram_default_matchi(const char *key, int value, int def)
{
    const char *v = nvram_get(key);
    if (!has_value(v))
        return def == value;
    // Compare texts, so that "1x" does not match 1.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return strcmp(v, buf) == 0;
}

int nvram_exists(const char *key) { return nvram_get(key) != nullptr; }

// True for an unset setting as well as an empty one, whereas nvram_exists counts an empty one as
// present.
int nvram_empty(const char *key) { return *nvram_safe_get(key) == 0; }

// Compares whole words, so "lan" is not found in a value whose only word is "lan1".
int nvhas(const char *key, const char *word)
{
    if (!word || !*word)
        return 0;
    int found = 0;
    nvstore::each_word(nvram_safe_get(key), [&](std::string_view w) { found |= w == word; });
    return found;
}

const char *nvram_nget(const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_safe_get(key.c_str());
}

int nvram_ngeti(const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_geti(key.c_str());
}

int nvram_nmatch(const char *text, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_match(key.c_str(), text);
}

const char *nvram_default_nget(const char *def, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_default_get(key.c_str(), def);
}

int nvram_default_ngeti(int def, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_default_geti(key.c_str(), def);
}

int nvram_default_nmatchi(int value, int def, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_default_matchi(key.c_str(), value, def);
}

// Joins prefix first: key "ssid" with prefix "wl0" reads "wl0_ssid". The underscore stays even
// when the prefix is null.
const char *nvram_prefix_get(const char *key, const char *prefix)
{
    std::string k = std::string(prefix ? prefix : "") + "_" + (key ? key : "");
    return nvram_safe_get(k.c_str());
}

int nvram_seti(const char *key, int value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return nvram_set(key, buf);
}

int nvram_nset(const char *text, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_set(key.c_str(), text);
}

int nvram_nseti(int value, const char *pattern, ...)
{
    BUILD_KEY(key, pattern);
    return nvram_seti(key.c_str(), value);
}

int nvram2file(const char *key, const char *path) { return write_value(key, path); }

int writenvram(const char *key, const char *path) { return write_value(key, path); }

// Takes path before key, the reverse of writenvram; both are plain strings, so the compiler will
// not notice a swap.
int write_nvram(const char *path, const char *key) { return write_value(key, path); }

// Unlike the calls that write to a path, this one treats an unset setting as a success that writes
// nothing. The stream is neither flushed nor closed here.
int fwritenvram(const char *key, FILE *stream)
{
    if (!stream)
        return -1;
    const char *v = nvram_safe_get(key);
    size_t len = strlen(v);
    return fwrite(v, 1, len, stream) == len ? 0 : -1;
}
