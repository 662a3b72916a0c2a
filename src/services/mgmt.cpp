// The daemons the router is managed through: the web server, the SSH server
// (dropbear), telnetd, the MAC-telnet server, the SNMP agent and the UPnP
// daemon.
//
// Every value that lands in a generated file is checked first: a password
// or community that could end its line (and so add a user or a directive)
// is refused with one log line instead of being written.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core.h"
#include "daemons.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "tavrel_build.h"
#include "utils.h"

namespace {

const char SSH_DIR[] = "/tmp/root/.ssh";
const char HOST_KEY[] = "/tmp/root/.ssh/ssh_host_ed25519_key";
const char HOST_PUB[] = "/tmp/root/.ssh/ssh_host_ed25519_key.pub";
const char AUTH_KEYS[] = "/tmp/root/.ssh/authorized_keys";
// The key tools' own files stay in root's private directory, never at a
// fixed name in /tmp that another user could have planted a link at.
const char TMP_KEY[] = "/tmp/root/.ssh/tmp_host_key";
const char KEYGEN_OUT[] = "/tmp/root/.ssh/.dropbearkey.out";
const char MACTELNET_USERS[] = "/tmp/mactelnetd.users";
const char HTTPD_PID[] = "/var/run/httpd.pid";
const char UPNPD_PID[] = "/var/run/upnpd.pid";

// The store keeps texts of at most this size for the host key settings.
const size_t KEY_TEXT_MAX = 4095;

bool has_control(const char *s)
{
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f)
            return true;
    return false;
}

// Each daemon puts itself in the background; waiting for its start gives
// its result to the log.
void launch(const std::vector<const char *> &args)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

} // namespace

// The remote shells log in as root with the password alone: the factory
// password is known whatever the user name (setuserpasswd keeps its
// factory hash when it is set again).
int factory_credentials(void)
{
    return nvram_match("http_passwd", TAVREL_FACTORY_PASSWD_HASH);
}

int write_setting_to_file(const char *key, const char *path)
{
    std::string text = nvram_safe_get(key);
    if (text.empty())
        return -1;
    if (text.back() != '\n')
        text += '\n';
    return write_file(path, text, 0600) == 0 ? 0 : -1;
}

// ---- Ports -----------------------------------------------------------------------

namespace {
int web_port(const char *key, int def)
{
    if (parse_uint(nvram_safe_get(key), 0, 0, nullptr) == 0)
        return def;
    return setting_port(key, def);
}
} // namespace

int sshd_listen_port(void) { return setting_port("sshd_port", 22); }
int http_listen_port(void) { return web_port("http_lanport", 80); }
int https_listen_port(void) { return web_port("https_lanport", 443); }

// ---- Web server ------------------------------------------------------------------

int start_httpd(void)
{
    stop_httpd();
    update_timezone();
    if (chdir("/www") != 0)
        yl_loginfo("httpd", "cannot enter /www: %s", strerror(errno));

    bool http = nvram_invmatchi("http_enable", 0);
    bool https = nvram_invmatchi("https_enable", 0);
    std::vector<const char *> argv = {"httpd"};
    if (http)
        argv.push_back("-n");
    if (https)
        argv.push_back("-S");
    std::string http_port = std::to_string(http_listen_port());
    std::string https_port = std::to_string(https_listen_port());
    if (http && !nvram_empty("http_lanport")) {
        argv.push_back("-p");
        argv.push_back(http_port.c_str());
    }
    if (https && !nvram_empty("https_lanport")) {
        argv.push_back("-m");
        argv.push_back(https_port.c_str());
    }
    if ((http || https) && !f_exists(HTTPD_PID))
        launch(argv);
    if (chdir("/") != 0)
        yl_loginfo("httpd", "cannot return to /: %s", strerror(errno));
    return 0;
}

int stop_httpd(void)
{
    stop_daemon("httpd", "daemon");
    unlink(HTTPD_PID);
    return 0;
}

// ---- telnet and MAC-telnet ---------------------------------------------------------

int start_telnetd(void)
{
    stop_telnetd();
    if (nvram_matchi("telnetd_enable", 0) || factory_credentials())
        return 0;
    launch({"telnetd"});
    return 0;
}

std::string mactelnetd_users_text(const char *passwd)
{
    if (!mactelnetd_field_ok(passwd))
        return "";
    std::string out;
    strcatf(out, "root:%s\n", passwd);
    return out;
}

int start_mactelnetd(void)
{
    stop_mactelnetd();
    if (nvram_matchi("mactelnetd_enable", 0) || nvram_empty("mactelnetd_passwd"))
        return 0;
    std::string users = mactelnetd_users_text(nvram_safe_get("mactelnetd_passwd"));
    if (users.empty()) {
        // An old file must not keep a login the settings no longer give.
        unlink(MACTELNET_USERS);
        yl_loginfo("mactelnetd", "mactelnetd_passwd holds a line break or control character: not started");
        return 0;
    }
    // Without its users file the daemon would start with no login at all.
    daemon_start(mactelnetd_desc, users);
    return 0;
}

// ---- SSH -------------------------------------------------------------------------------

namespace {

bool is_key_type(const std::string &word)
{
    static const char *const types[] = {
        "ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    };
    for (const char *t : types)
        if (word == t)
            return true;
    return false;
}

bool is_base64(const std::string &word)
{
    if (word.size() < 16)
        return false;
    for (char c : word)
        if (!isalnum((unsigned char)c) && c != '+' && c != '/' && c != '=')
            return false;
    return true;
}

// A key line: "[options] <type> <base64> [comment]". Options may hold
// quoted blanks, so the key is found as any blank-separated type word that
// a base64 blob follows.
bool is_key_line(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    for (size_t k = 0; k + 1 < words.size(); k++)
        if (is_key_type(words[k]) && is_base64(words[k + 1]))
            return true;
    return false;
}

} // namespace

std::string authorized_keys_text(const char *text, int *dropped)
{
    std::string out;
    int bad = 0;
    std::string s = text;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos)
            nl = s.size();
        std::string line = s.substr(pos, nl - pos);
        pos = nl + 1;
        std::string clean;
        for (char c : line)
            if (c != '\r')
                clean += c;
        size_t first = clean.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        bool ok = !has_control(clean.c_str()) && (clean[first] == '#' || is_key_line(clean));
        if (!ok) {
            bad++;
            continue;
        }
        out += clean;
        out += '\n';
    }
    if (dropped)
        *dropped = bad;
    return out;
}

namespace {

// A fresh ed25519 host key into both settings: 0, or -1 with the settings
// untouched.
int generate_host_key(void)
{
    unlink(HOST_KEY); // dropbearkey will not overwrite a key
    const char *gen[] = {"dropbearkey", "-t", "ed25519", "-f", HOST_KEY, nullptr};
    std::string redirect = std::string(">") + KEYGEN_OUT;
    _log_evalpid(gen, redirect.c_str(), 60, nullptr);
    // dropbearkey prints the public key instead of writing a .pub file.
    std::string out, pub;
    read_file(KEYGEN_OUT, out);
    unlink(KEYGEN_OUT);
    size_t at = out.find("\nssh-ed25519 ");
    if (at != std::string::npos) {
        size_t end = out.find('\n', at + 1);
        pub = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1) + "\n";
        write_file(HOST_PUB, pub, 0600);
    }
    const char *conv[] = {"dropbearconvert", "dropbear", "openssh", HOST_KEY, TMP_KEY, nullptr};
    _log_evalpid(conv, ">/dev/null", 60, nullptr);

    std::string priv, pubtext;
    int rc = -1;
    if (read_file(TMP_KEY, priv) > 0 && priv.size() <= KEY_TEXT_MAX && read_file(HOST_PUB, pubtext) > 0 &&
        pubtext.size() <= KEY_TEXT_MAX) {
        nvram_set("sshd_ed25519_host_key", priv.c_str());
        nvram_set("sshd_ed25519_pub_key", pubtext.c_str());
        rc = 0;
    } else {
        yl_loginfo("dropbear", "host key generation failed");
    }
    // Never leave a copy of the private key behind.
    unlink(TMP_KEY);
    return rc;
}

} // namespace

int start_sshd(void)
{
    nvram_unset("sshd_rsa_host_key");
    stop_sshd();
    if (nvram_matchi("sshd_enable", 0) || factory_credentials())
        return 0;

    if (make_own_dir("/tmp/root", 0700) != 0 || make_own_dir(SSH_DIR, 0700) != 0) {
        yl_loginfo("dropbear", "%s is not root's own directory: not started", SSH_DIR);
        return 0;
    }
    if (!nvram_matchi("sshd_keyready", 1))
        unlink("/tmp/id_ed25519_ssh");

    // Both halves come from one generation: a missing half means a new pair.
    bool generated = false;
    if (write_setting_to_file("sshd_ed25519_host_key", HOST_KEY) != 0 ||
        write_setting_to_file("sshd_ed25519_pub_key", HOST_PUB) != 0) {
        if (generate_host_key() == 0) {
            generated = true;
            write_setting_to_file("sshd_ed25519_host_key", HOST_KEY);
            write_setting_to_file("sshd_ed25519_pub_key", HOST_PUB);
        }
    }
    const char *conv[] = {"dropbearconvert", "openssh", "dropbear", HOST_KEY, HOST_KEY, nullptr};
    _log_evalpid(conv, ">/dev/null", 60, nullptr);
    chmod(HOST_KEY, 0600);

    nvram_unset("sshd_dss_host_key");
    if (generated)
        nvram_commit();

    int dropped = 0;
    std::string keys = authorized_keys_text(nvram_safe_get("sshd_authorized_keys"), &dropped);
    if (dropped)
        yl_loginfo("dropbear", "sshd_authorized_keys: %d line(s) without a public key left out", dropped);
    // Keys removed from the settings must stop working at once.
    if (keys.empty()) {
        unlink(AUTH_KEYS);
    } else if (write_file(AUTH_KEYS, keys, 0600) != 0) {
        // The file of an earlier start would still let in the keys taken out
        // of the settings: none logs in until the file can be written.
        yl_loginfo("dropbear", "cannot write %s: %s; no key logs in", AUTH_KEYS, strerror(errno));
        unlink(AUTH_KEYS);
        service_failed();
    }

    stop_sshd();
    std::string port = std::to_string(sshd_listen_port());
    // dropbear refuses a receive window beyond 10 MiB and exits on a bad one.
    std::string rw = std::to_string(setting_int("sshd_rw", 1, 10 * 1024 * 1024, 24576));
    std::vector<const char *> argv = {"dropbear", "-b", "/tmp/loginprompt", "-r", HOST_KEY,
                                      "-p", port.c_str(), "-W", rw.c_str()};
    if (!nvram_matchi("sshd_passwd_auth", 1))
        argv.push_back("-s");
    if (nvram_matchi("sshd_forwarding", 1))
        argv.push_back("-a");
    launch(argv);
    return 0;
}

// ---- SNMP -------------------------------------------------------------------------------

std::string snmpd_conf_text(void)
{
    struct item {
        const char *directive, *key;
        bool community;
    };
    static const item items[] = {
        {"syslocation", "snmpd_syslocation", false}, {"syscontact", "snmpd_syscontact", false},
        {"sysname", "snmpd_sysname", false},         {"rocommunity", "snmpd_rocommunity", true},
        {"rwcommunity", "snmpd_rwcommunity", true},
    };
    std::string out;
    for (const item &it : items) {
        const char *v = nvram_safe_get(it.key);
        if (!*v)
            continue;
        // snmpd refuses a directive without a value (blanks only) and texts
        // of 256 characters or more, at every start.
        if (!snmpd_value_ok(v, it.community)) {
            yl_loginfo("snmpd", "%s is not usable in snmpd.conf: %s left out", it.key, it.directive);
            continue;
        }
        strcatf(out, "%s %s\n", it.directive, v);
    }
    out += "sysservices 9\n";
    out += "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
    return out;
}

int start_snmp(void)
{
    if (nvram_matchi("snmpd_enable", 0)) {
        stop_snmp();
        return 0;
    }
    if (daemon_write(snmpd_desc, snmpd_conf_text()) != 0)
        return 0;
    if (reload_daemon("snmpd") != 0)
        daemon_launch(snmpd_desc);
    return 0;
}

int restart_snmp(void)
{
    return start_snmp();
}

// ---- UPnP -------------------------------------------------------------------------------

int start_upnpd(void)
{
    if (nvram_match("wan_proto", "disabled"))
        return 0;
    if (nvram_matchi("upnp_enable", 0)) {
        stop_upnpd();
        return 0;
    }
    // A running daemon looks at the WAN address again on the first user
    // signal.
    if (killall("upnpd", SIGUSR1) == 0)
        return 0;
    // upnpd is miniupnpd: it takes its interfaces from its file.
    std::string conf = upnpd_conf_text();
    if (!conf.empty())
        daemon_start(upnpd_desc, conf);
    return 0;
}

int stop_upnpd(void)
{
    stop_daemon("upnpd", "daemon");
    unlink(UPNPD_PID);
    return 0;
}
