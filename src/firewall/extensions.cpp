// Which iptables extensions this kernel and this iptables offer. The rule set
// is written for kernels with the firmware's extra targets and matches
// (TRIGGER, TARPIT, webstr, psd...); on a kernel without them one rule naming
// such an extension would make iptables-restore refuse the whole table, so
// those rules are left out instead, with one log line per extension.
#include "firewall.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <glob.h>
#include <string>
#include <string_view>
#include <sys/utsname.h>

static void read_names(const char *path, std::string &out)
{
    std::string text;
    if (read_file(path, text) < 0)
        return;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos) {
            out += text.substr(pos, end - pos);
            out += ' ';
        }
        pos = end + 1;
    }
}

static void probe(fw_extensions &ext, bool v6)
{
    ext = fw_extensions();
    ext.v6 = v6;
    ext.kernel = " ";
    read_names(v6 ? "/proc/net/ip6_tables_targets" : "/proc/net/ip_tables_targets", ext.kernel);
    read_names(v6 ? "/proc/net/ip6_tables_matches" : "/proc/net/ip_tables_matches", ext.kernel);

    struct utsname u;
    if (uname(&u) == 0) {
        std::string dir = std::string("/lib/modules/") + u.release;
        if (f_exists(dir.c_str())) {
            ext.moddir = dir;
            std::string t;
            if (read_file((dir + "/modules.dep").c_str(), t) >= 0)
                ext.moddep += t;
            t.clear();
            if (read_file((dir + "/modules.alias").c_str(), t) >= 0)
                ext.moddep += t;
            t.clear();
            if (read_file((dir + "/modules.builtin").c_str(), t) >= 0)
                ext.moddep += t;
        }
    }

    const char *env = getenv("XTABLES_LIBDIR");
    if (env && *env && f_exists(env)) {
        ext.xtdir = env;
    } else {
        // Multiarch directories are named by the system's tuple, which
        // always holds "-linux-"; matching only those spares a stat of
        // every other entry of /usr/lib in every build.
        static const char *const pats[] = {"/usr/lib/*-linux-*/xtables", "/usr/lib/xtables", "/usr/lib/iptables",
                                           "/lib/xtables", "/usr/local/lib/xtables"};
        for (const char *p : pats) {
            glob_t g;
            if (glob(p, 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
                for (size_t i = 0; i < g.gl_pathc && ext.xtdir.empty(); i++) {
                    std::string probe = std::string(g.gl_pathv[i]) + "/libxt_standard.so";
                    if (f_exists(probe.c_str()))
                        ext.xtdir = g.gl_pathv[i];
                }
            }
            globfree(&g);
            if (!ext.xtdir.empty())
                break;
        }
    }
}

void fw_extensions_probe(fw_extensions &ext) { probe(ext, false); }
void fw_extensions_probe6(fw_extensions &ext) { probe(ext, true); }

static bool kernel_has(const fw_extensions &ext, const char *name)
{
    std::string key = std::string(" ") + name + " ";
    if (ext.kernel.find(key) != std::string::npos)
        return true;
    if (ext.moddir.empty())
        return false; // everything the kernel has is built in and listed
    for (const char *pre : {"xt_", ext.v6 ? "ip6t_" : "ipt_"}) {
        std::string mod = std::string(pre) + name;
        if (f_exists((ext.moddir + "/" + mod + ".ko").c_str()))
            return true;
        if (ext.moddep.find("/" + mod + ".ko") != std::string::npos)
            return true;
        if (ext.moddep.find("alias " + mod + " ") != std::string::npos)
            return true;
    }
    return false;
}

static bool userspace_has(const fw_extensions &ext, const char *name)
{
    if (ext.xtdir.empty())
        return true; // extensions built into the iptables binary
    for (const char *pre : {"/libxt_", ext.v6 ? "/libip6t_" : "/libipt_"}) {
        std::string lib = ext.xtdir + pre + name + ".so";
        if (f_exists(lib.c_str()))
            return true;
    }
    return false;
}

int fw_extension_available(fw_extensions &ext, const char *name)
{
    return kernel_has(ext, name) && userspace_has(ext, name);
}

using namespace std::string_view_literals; // sized literals: no strlen per comparison

static bool is_builtin_target(std::string_view n)
{
    return n == "ACCEPT"sv || n == "DROP"sv || n == "RETURN"sv || n == "QUEUE"sv;
}

// Runs on every line of the buffer of every build: views into the text
// instead of copies keep it a small share of the build.
std::string fw_filter_unsupported(const std::string &text, fw_extensions &ext)
{
    std::string out;
    out.reserve(text.size());
    std::vector<std::string_view> chains; // user chains of the current table
    std::vector<std::pair<std::string, int>> missing;
    std::vector<std::pair<std::string, bool>> cache;
    auto available = [&](std::string_view n) {
        for (auto &c : cache)
            if (c.first == n)
                return c.second;
        std::string name(n);
        bool ok = fw_extension_available(ext, name.c_str());
        cache.emplace_back(std::move(name), ok);
        return ok;
    };
    auto is_chain = [&](std::string_view n) {
        for (std::string_view c : chains)
            if (c == n)
                return true;
        return false;
    };
    const std::string_view all(text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line[0] == '*')
            chains.clear();
        if (!line.empty() && line[0] == ':') {
            size_t sp = line.find(' ');
            chains.push_back(line.substr(1, sp == std::string_view::npos ? std::string_view::npos : sp - 1));
        }
        std::string_view need;
        if (!line.empty() && line[0] == '-') {
            // words after -m and -j (also the glued form "-mrecent")
            size_t i = 0;
            std::string_view prev;
            while (i < line.size() && need.empty()) {
                while (i < line.size() && line[i] == ' ')
                    i++;
                size_t j = i;
                if (j < line.size() && line[j] == '"') {
                    j = line.find('"', j + 1);
                    j = (j == std::string_view::npos) ? line.size() : j + 1;
                } else {
                    j = line.find(' ', j);
                    if (j == std::string_view::npos)
                        j = line.size();
                }
                std::string_view w = line.substr(i, j - i);
                i = j;
                std::string_view name;
                if (prev == "-m"sv || prev == "--match"sv)
                    name = w;
                else if (prev == "-j"sv || prev == "--jump"sv) {
                    if (!is_builtin_target(w) && !is_chain(w))
                        name = w;
                } else if (w.size() > 2 && w[0] == '-' && w[1] == 'm' && w[2] != '-')
                    name = w.substr(2);
                if (!name.empty() && !available(name))
                    need = name;
                prev = w;
            }
        }
        if (!need.empty()) {
            bool found = false;
            for (auto &m : missing)
                if (m.first == need) {
                    m.second++;
                    found = true;
                }
            if (!found)
                missing.emplace_back(std::string(need), 1);
            continue;
        }
        out += line;
        if (end < all.size())
            out += '\n';
    }
    for (auto &m : missing)
        yl_loginfo("firewall", "iptables extension %s is not available: %d rule%s left out", m.first.c_str(),
                   m.second, m.second == 1 ? "" : "s");
    return out;
}
