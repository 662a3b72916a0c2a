// Small helpers shared by the LAN sandbox tests.
#pragma once
#include "sandbox.h"

#include <string>
#include <vector>

namespace lan_test {

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

inline size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

inline bool has(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Files are read and tested from inside the sandbox: the harness's direct
// reads can fail spuriously while other sandboxes mount (openat2 EAGAIN).
inline std::string file(sandbox::Sandbox &sb, const std::string &path)
{
    return sb.exec({"cat", path}).out;
}

inline bool present(sandbox::Sandbox &sb, const std::string &path)
{
    return sb.exec({"test", "-e", path}).ok();
}

// One value of /sys/class/net, without its newline.
inline std::string sysnet(sandbox::Sandbox &sb, const std::string &rel)
{
    return trim(file(sb, "/sys/class/net/" + rel));
}

// The bridge an interface is a port of, "" when none.
inline std::string master_of(sandbox::Sandbox &sb, const std::string &ifname)
{
    return trim(sb.run("basename \"$(readlink /sys/class/net/" + ifname + "/master)\"").out);
}

inline std::string joined(const std::vector<std::string> &calls)
{
    std::string s;
    for (const auto &c : calls)
        s += c + "\n";
    return s;
}

} // namespace lan_test
