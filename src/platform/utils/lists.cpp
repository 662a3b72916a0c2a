// Words of blank-separated lists and fields of packed entries.
#include "utils.h"

#include <cstring>
#include <string>

// Cuts words and fields out of separated text. Word scanning skips runs of separators and returns
// where to resume; at the end it yields an empty word. Field lookup counts every separator, so
// neighbouring ones enclose an empty field.
static const char *take_word(const char *p, std::string &word, const char *seps)
{
    word.clear();
    if (!p)
        return nullptr;
    if (!seps || !*seps)
        seps = " ";
    p += std::strspn(p, seps);
    size_t n = std::strcspn(p, seps);
    word.assign(p, n);
    return p + n;
}

const char *foreach_first(const char *list, std::string &word, const char *seps)
{
    return take_word(list, word, seps);
}

const char *foreach_last(const char *next, std::string &word, const char *seps)
{
    return take_word(next, word, seps);
}

const char *getentrybyidx_d(std::string &buf, const char *entry, int n, const char *seps)
{
    if (!entry || n < 0)
        return nullptr;
    const char *p = entry;
    for (int i = 0; i < n; i++) {
        p += std::strcspn(p, seps);
        // Too few fields give null and leave buf alone. With "a>b:c", index 2 gives "c" and index
        // 3 ends here.
        if (!*p)
            return nullptr;
        p++;
    }
    buf.assign(p, std::strcspn(p, seps));
    return buf.c_str();
}

const char *getentrybyidx(std::string &buf, const char *entry, int n)
{
    return getentrybyidx_d(buf, entry, n, "><:,");
}
