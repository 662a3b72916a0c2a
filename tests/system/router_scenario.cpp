// The virtual router end to end: the same scenario as scripts/demo
// (tests/sandbox/router_scenario), an ISP and a LAN PC around a router booted
// from an erased store. Each failed check of the scenario is one failure here,
// under the step it belongs to; afterwards no namespace of the run may be
// left on the host.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// The namespace ids ("net:[4026532...]") the scenario wrote down.
std::set<std::string> namespaces_of(const Sandbox &sb)
{
    std::set<std::string> ids;
    std::ifstream in(sb.dir() + "/namespaces");
    std::string id, name;
    while (in >> id >> name)
        ids.insert(id);
    return ids;
}

// Host processes still in one of those network namespaces.
std::vector<std::string> left_in(const std::set<std::string> &ids)
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char buf[64];
        std::string link = std::string("/proc/") + e->d_name + "/ns/net";
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            continue;
        buf[n] = 0;
        if (ids.count(buf))
            out.push_back(std::string(e->d_name) + " " + buf);
    }
    closedir(d);
    return out;
}

void run_scenario(const std::vector<std::string> &args, int min_checks = 20)
{
    std::set<std::string> ids;
    pid_t init = -1;
    {
        Sandbox sb;
        // Run from the harness directory (/harness inside): the checkout may
        // sit where the sandbox has its own /tmp.
        for (const char *f : {"router_scenario", "router_net", "hostile_settings"})
            std::filesystem::copy_file(std::string(TAVREL_SANDBOX_DIR) + "/" + f, sb.dir() + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> argv = {"/bin/bash", "/harness/router_scenario"};
        argv.insert(argv.end(), args.begin(), args.end());
        sandbox::Result r = sb.exec(argv);
        std::string step = "(before the first step)";
        int checks = 0;
        for (const std::string &l : lines(r.out)) {
            if (l.rfind("== ", 0) == 0)
                step = l.substr(3);
            if (l.rfind("  ok   ", 0) == 0)
                checks++;
            if (l.rfind("  FAIL ", 0) == 0) {
                checks++;
                ADD_FAILURE() << "step " << step << ":\n" << l;
            }
        }
        EXPECT_GT(checks, min_checks) << "the scenario stopped early\n" << describe(r);
        EXPECT_EQ(r.status, 0) << describe(r);
        ids = namespaces_of(sb);
        EXPECT_EQ(ids.size(), 3u) << "the scenario did not note its namespaces";
        init = sb.pid();
    }
    // Nothing of the run is left on the host: the sandbox's init is gone and
    // no process sits in the router's, the ISP's or the PC's namespace.
    EXPECT_TRUE(kill(init, 0) != 0 && errno == ESRCH) << "the sandbox's init " << init << " still runs";
    std::vector<std::string> left = left_in(ids);
    EXPECT_TRUE(left.empty()) << "processes left in the scenario's namespaces: " << left.size() << ", first "
                              << (left.empty() ? "" : left[0]);
}

} // namespace

// Boot, WAN lease, firewall and NAT, the PC's lease and name lookups, a port
// forward added and removed, a static lease, a new WAN address, shutdown.
TEST(Router, BootsFromAnErasedStoreAndServesTheLan)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    run_scenario({});
}

// The ISP hands out shell and configuration metacharacters in the domain and
// host name and 20 DNS servers: nothing runs, every file stays valid, the
// LAN is served all the same.
TEST(Router, HostileIspInjectsNothing)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    run_scenario({"--hostile"});
}

// Every setting the services read, set one at a time to a line break,
// quotes, a ";" command, a "$(...)" command, a "../" path and 300
// characters, with the services that read it started again: no command
// runs, every file a daemon checks stays valid, no daemon goes away and
// nothing crashes.
TEST(Router, HostileSettingsInjectNothing)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    run_scenario({"--settings"}, 15);
}
