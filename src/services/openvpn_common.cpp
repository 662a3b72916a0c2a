// What the OpenVPN server and client share: the launcher, the module list,
// the directory of key files and the checks every setting passes before it
// becomes a line of a configuration file.
//
// OpenVPN reads its file line by line and splits a line into words at
// blanks, honouring quotes, backslashes and comments ("#", ";"). A value we
// write as an option argument must therefore be one plain token; anything
// else is left out with one log line naming the setting.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nvram.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

bool ovpn_token_ok(const char *value, const char *extra)
{
    if (!value || !*value || strlen(value) > 255)
        return false;
    for (const char *p = value; *p; p++) {
        unsigned char c = (unsigned char)*p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && !(extra && strchr(extra, c)))
            return false;
    }
    return true;
}

const char *ovpn_setting_token(const char *key, const char *extra)
{
    const char *v = nvram_safe_get(key);
    if (!*v)
        return nullptr;
    if (ovpn_token_ok(v, extra))
        return v;
    setting_log_bad(key, nullptr);
    return nullptr;
}

// Cipher and digest names: "AES-256-GCM", "CHACHA20-POLY1305", "SHA256".
static const char CIPHER_CHARS[] = "-_.";

// The names the daemon itself lists (--show-ciphers, --show-digests): the
// first word of each line after its introduction; empty when it cannot be
// asked (nothing is then left out on its account).
static const std::vector<std::string> &daemon_names(bool digests)
{
    static std::vector<std::string> lists[2];
    static bool asked[2];
    std::vector<std::string> &names = lists[digests];
    if (asked[digests])
        return names;
    asked[digests] = true;
    char path[] = "/tmp/.openvpn_names.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return names;
    close(fd);
    const char *argv[] = {"openvpn", digests ? "--show-digests" : "--show-ciphers", nullptr};
    std::string redirect = std::string(">") + path, text;
    int st = _evalpid(argv, redirect.c_str(), 10, nullptr);
    read_file(path, text);
    unlink(path);
    if (st != 0)
        return names;
    size_t at = text.find("\n\n");
    while (at != std::string::npos && at < text.size()) {
        size_t start = text.find_first_not_of('\n', at);
        if (start == std::string::npos)
            break;
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(line.substr(0, line.find(' ')));
        at = end;
    }
    return names;
}

// Whether the daemon knows the name (it compares names without case).
static bool daemon_knows(const char *name, bool digest)
{
    const std::vector<std::string> &names = daemon_names(digest);
    if (names.empty() || !strcasecmp(name, "none"))
        return true;
    for (const std::string &n : names)
        if (!strcasecmp(n.c_str(), name))
            return true;
    return false;
}

const char *ovpn_setting_cipher(const char *key, bool digest)
{
    const char *v = ovpn_setting_token(key, CIPHER_CHARS);
    if (v && !daemon_knows(v, digest)) {
        setting_log_bad(key, nullptr);
        return nullptr;
    }
    return v;
}

std::string ovpn_data_ciphers(const char *prefix)
{
    std::string out;
    for (int i = 1; i <= 3; i++) {
        std::string key = strprintf("%s_dc%d", prefix, i);
        const char *v = ovpn_setting_cipher(key.c_str(), false);
        if (!v)
            continue;
        if (!out.empty())
            out += ':';
        out += v;
    }
    // The daemon's own line limit for this list.
    if (out.size() > 127)
        out.resize(out.rfind(':', 127) == std::string::npos ? 0 : out.rfind(':', 127));
    return out;
}

std::string ovpn_compress_line(const char *key)
{
    const char *v = nvram_safe_get(key);
    if (!*v || !strcmp(v, "off"))
        return "";
    if (!strcmp(v, "compress lz4") || !strcmp(v, "compress lz4-v2") || !strcmp(v, "compress"))
        return std::string(v) + "\n";
    static const char *const LZO[] = {"yes", "no", "adaptive", nullptr};
    int idx;
    if (parse_choice(v, LZO, &idx) == 0)
        return strprintf("comp-lzo %s\n", v);
    setting_log_bad(key, nullptr);
    return "";
}

int ovpn_setting_size(const char *key, int min)
{
    // "0" is the switch's off value, not a size.
    if (nvram_match(key, "0"))
        return 0;
    return setting_int(key, min, 65535, 0);
}

void ovpn_load_modules(bool client)
{
    static const char *const SERVER_MODULES[] = {
        "geniv", "seqiv", "ctr", "chacha20_generic", "chacha20_x86_64", "chacha20_ssse3-x86_64",
        "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64", "poly1305_generic", "poly1305_x86_64",
        "chacha20poly1305", "ghash_generic", "gcm", "ccm", "ovpn-dco-v2", nullptr};
    static const char *const CLIENT_MODULES[] = {
        "geniv", "seqiv", "ghash_generic", "ctr", "chacha20_generic", "chacha20_x86_64",
        "chacha20_ssse3-x86_64", "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64", "poly1305_generic",
        "poly1305_x86_64", "chacha20poly1305", "gcm", "ccm", "ovpn-dco-v2", nullptr};
    if (!client)
        insmod("tun");
    for (const char *const *m = client ? CLIENT_MODULES : SERVER_MODULES; *m; m++)
        eval_va("modprobe", *m, nullptr);
    if (client)
        insmod("tun");
}

// The operator's own lines end the file and are the one part of it nothing
// checked: when openvpn refuses the file with them, it starts on the rest
// (the tunnel the other settings describe) instead of not at all.
static void drop_rejected_options(const char *prog, const char *dir, const std::string &conf)
{
    std::string key = strprintf("%s_config", dir);
    const char *own = nvram_safe_get(key.c_str());
    if (!*own)
        return;
    const char *argv[] = {prog, "--config", conf.c_str(), "--version", nullptr};
    // 1..126 is openvpn's answer about the file; -1 or 127: it did not run.
    int st = _evalpid(argv, ">/dev/null", 10, nullptr);
    if (st < 1 || st > 126)
        return;
    std::string text, tail = std::string(own) + "\n";
    if (read_file(conf.c_str(), text) < 0 || text.size() < tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return;
    text.resize(text.size() - tail.size());
    if (write_file(conf.c_str(), text, 0600) == 0)
        yl_loginfo("openvpn", "openvpn rejects the file with %s: left out", key.c_str());
}

int openvpn_launch(const char *prog, const char *dir)
{
    std::string conf = strprintf("/tmp/%s/openvpn.conf", dir);
    drop_rejected_options(prog, dir, conf);
    int status;
    if (nvram_matchi("use_crypto", 1)) {
        insmod("cryptodev");
        const char *argv[] = {prog, "--config", conf.c_str(), "--daemon", "--engine", "devcrypto", nullptr};
        status = _log_evalpid(argv, nullptr, 0, nullptr);
    } else {
        rmmod("cryptodev");
        const char *argv[] = {prog, "--config", conf.c_str(), "--daemon", nullptr};
        status = _log_evalpid(argv, nullptr, 0, nullptr);
    }
    yl_logstart("openvpn", status);
    return status;
}
