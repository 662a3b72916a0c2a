// Typed checks of the settings values that go into rules. A malformed entry
// is left out with one log line naming its setting; it never reaches the
// rule buffer, where one bad word would make the loader refuse the table.
#include "firewall.h"
#include "nvram.h"
#include "utils.h"

#include <cstdlib>
#include <cstring>

int fw_valid_uint(const char *s)
{
    if (!s || !*s || strlen(s) > 9)
        return 0;
    for (const char *p = s; *p; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

int fw_valid_port(const char *s)
{
    if (!fw_valid_uint(s))
        return 0;
    long v = strtol(s, nullptr, 10);
    return v >= 1 && v <= 65535;
}

int fw_valid_portrange(const char *first, const char *last)
{
    return fw_valid_port(first) && fw_valid_port(last) && atoi(first) <= atoi(last);
}

int fw_valid_word(const char *s)
{
    if (!s || !*s)
        return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p <= ' ' || *p >= 0x7f || *p == '"' || *p == '\'' || *p == '\\' || *p == '`' || *p == '$')
            return 0;
    }
    return 1;
}

int fw_valid_proto(const char *s)
{
    return s && (!strcmp(s, "tcp") || !strcmp(s, "udp") || !strcmp(s, "both"));
}

// Each malformed setting or entry is reported once per build.
static std::string reported;

void fw_log_bad_reset(void)
{
    reported.clear();
}

void fw_log_bad(const char *key, const char *entry)
{
    std::string id = std::string(key) + '\n' + (entry ? entry : "") + '\n';
    if (reported.find(id) != std::string::npos)
        return;
    reported += id;
    if (entry) {
        // shown without control characters or quotes
        std::string shown;
        for (const char *p = entry; *p && shown.size() < 60; p++)
            shown += (*p >= ' ' && *p < 0x7f && *p != '"') ? *p : '?';
        yl_loginfo("firewall", "malformed entry of %s skipped: \"%s\"", key, shown.c_str());
    } else {
        yl_loginfo("firewall", "malformed setting %s ignored", key);
    }
}

// The value of key when ok accepts it; def when it is unset or empty, and
// (logged once) when it is malformed.
static const char *checked_get(const char *key, int (*ok)(const char *), const char *def)
{
    const char *v = nvram_safe_get(key);
    if (!*v)
        return def;
    if (!ok(v)) {
        fw_log_bad(key, nullptr);
        return def;
    }
    return v;
}

const char *fw_get_port(const char *key) { return checked_get(key, fw_valid_port, nullptr); }

const char *fw_get_uint(const char *key, const char *def) { return checked_get(key, fw_valid_uint, def); }

const char *fw_get_word(const char *key) { return checked_get(key, fw_valid_word, nullptr); }

const char *fw_get_ifname(const char *key)
{
    return checked_get(key, [](const char *s) { return int(valid_ifname(s) && fw_valid_word(s)); }, nullptr);
}

const char *fw_get_addr(const char *key) { return checked_get(key, valid_ipv4, nullptr); }
