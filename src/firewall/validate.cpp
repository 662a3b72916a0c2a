// The firewall's reading of single settings, over the typed getters: a
// malformed value is left out with one log line naming its setting; it never
// reaches the rule buffer, where one bad word would make the loader refuse
// the table. The getters return the stored text (what the rule formats
// print) or nullptr when the setting is unset or bad.
#include "firewall.h"
#include "nvram.h"
#include "settings.h"

const char *fw_get_port(const char *key)
{
    return setting_port(key, 0) ? nvram_safe_get(key) : nullptr;
}

const char *fw_get_word(const char *key) { return setting_word(key, nullptr); }

const char *fw_get_ifname(const char *key)
{
    // an interface name that is also one word of a rule
    const char *v = setting_ifname(key, nullptr);
    if (v && parse_word(v) < 0) {
        setting_log_bad(key, nullptr);
        return nullptr;
    }
    return v;
}

const char *fw_get_addr(const char *key) { return setting_ipv4(key, nullptr); }

int fw_get_num(const char *key, long min, long max, long def) { return int(setting_num(key, min, max, def)); }

int fw_valid_ifname(const char *s) { return parse_ifname(s) == 0 && parse_word(s) == 0; }

int fw_is_proto(const char *s)
{
    static const char *const protos[] = {"tcp", "udp", "both", nullptr};
    return parse_choice(s, protos, nullptr) == 0;
}

void fw_log_bad(const char *key, const char *entry) { setting_log_bad(key, entry); }

void fw_log_bad_reset(void)
{
    settings_log_tag("firewall");
    setting_log_reset();
}
