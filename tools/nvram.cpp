// nvram: the settings store from the shell.
//   nvram get KEY         the value and a newline; nothing when unset
//   nvram set KEY=VALUE   only the first "=" splits
//   nvram unset KEY
//   nvram show            every KEY=VALUE, then the count and size on stderr
//   nvram commit          make the current settings persistent
#include "nvram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    fputs("usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit\n", stderr);
    return 1;
}

// No blank, '=' or control character: the store takes no control
// character in a key, and the refusal is then told in the escaped form.
bool good_key(const char *k)
{
    if (!*k)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(k); *p; p++)
        if (*p == '=' || *p == ' ' || *p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// The message stays on one line: control characters of the key are shown
// as C escapes ("a\nb").
int bad_key(const char *k)
{
    std::string shown;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(k); *p; p++) {
        if (*p == '\n')
            shown += "\\n";
        else if (*p == '\r')
            shown += "\\r";
        else if (*p == '\t')
            shown += "\\t";
        else if (*p < 0x20 || *p == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", *p);
            shown += esc;
        } else
            shown += char(*p);
    }
    fprintf(stderr, "nvram: invalid key \"%s\"\n", shown.c_str());
    return 1;
}

int show()
{
    std::string buf;
    for (;;) {
        buf.resize(size_t(nvram_size()) + 1);
        if (nvram_getall(buf.data(), int(buf.size())) == 0)
            break; // else the store grew meanwhile: again
    }
    int count = 0;
    size_t bytes = 0;
    for (const char *p = buf.data(); *p; p += strlen(p) + 1) {
        size_t n = strlen(p);
        fwrite(p, 1, n, stdout);
        fputc('\n', stdout);
        bytes += n + 1;
        count++;
    }
    fflush(stdout);
    fprintf(stderr, "size: %zu bytes (%d settings)\n", bytes, count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (!strcmp(cmd, "show") && argc == 2)
        return show();
    if (!strcmp(cmd, "commit") && argc == 2) {
        if (nvram_commit() != 0) {
            fprintf(stderr, "nvram: commit failed: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    if (argc != 3)
        return usage();
    const char *arg = argv[2];
    if (!strcmp(cmd, "get")) {
        if (!good_key(arg))
            return bad_key(arg);
        const char *v = nvram_get(arg);
        if (v) {
            fwrite(v, 1, strlen(v), stdout);
            fputc('\n', stdout);
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (!strcmp(cmd, "set")) {
        const char *eq = strchr(arg, '=');
        if (!eq)
            return usage();
        std::string key(arg, size_t(eq - arg));
        if (!good_key(key.c_str()))
            return bad_key(key.c_str());
        if (nvram_set(key.c_str(), eq + 1) != 0) {
            fprintf(stderr, "nvram: cannot set %s: %s\n", key.c_str(), strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!strcmp(cmd, "unset")) {
        if (!good_key(arg))
            return bad_key(arg);
        if (nvram_safe_unset(arg) != 0) {
            fprintf(stderr, "nvram: cannot unset %s: %s\n", arg, strerror(errno));
            return 1;
        }
        return 0;
    }
    return usage();
}
