// Login password hashes through the C library's crypt(3).
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "utils.h"

std::string zencrypt(const char *text)
{
    static const char salt_chars[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char raw[16];
    FILE *f = fopen("/dev/urandom", "rb");
    if (!f)
        return "";
    size_t got = fread(raw, 1, sizeof(raw), f);
    fclose(f);
    if (got != sizeof(raw))
        return "";
    std::string setting = "$6$";
    for (unsigned char c : raw)
        setting += salt_chars[c & 63];
    struct crypt_data data;
    memset(&data, 0, sizeof(data));
    const char *hash = crypt_r(text ? text : "", setting.c_str(), &data);
    if (!hash || hash[0] != '$')
        return ""; // crypt's failure tokens start with '*'
    return hash;
}

int zcheck(const char *text, const char *hash)
{
    if (!text || !hash || hash[0] != '$')
        return 0;
    struct crypt_data data;
    memset(&data, 0, sizeof(data));
    const char *out = crypt_r(text, hash, &data);
    return out && out[0] == '$' && !strcmp(out, hash);
}

int is_crypt_hash(const char *text)
{
    // "$id$[rounds=N$]salt$hash" in crypt's own alphabet: anything else, an
    // empty text above all, must never stand in a password field.
    if (!text || text[0] != '$')
        return 0;
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz$=,";
    size_t len = strlen(text);
    if (strspn(text, alphabet) != len || text[len - 1] == '$' || text[1] == '$')
        return 0;
    int dollars = 0;
    for (const char *c = text; *c; c++)
        if (*c == '$')
            dollars++;
    return dollars >= 3;
}
