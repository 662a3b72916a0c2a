// Test helper: one throwaway router root per Sandbox object.
//
// A Sandbox starts tests/sandbox/enter: the whole root an overlay on tmpfs,
// the staged project installed in it, private /tmp, /run, /dev, sysctls and
// network, a system log and recording shims (see that script). Commands run
// inside as root through nsenter; the sandbox and everything started in it
// die with the object (or with the test process).
//
// Each object has its own harness directory under <build>/sandboxes/, kept
// when the test failed (set TAVREL_KEEP_SANDBOX=1 to keep it always): calls
// (one line per shim call), log/messages (the system log), commands.log
// (what ran, with its status), launcher.log.
//
//   sandbox::Sandbox sb;
//   sb.nvram_set("lan_ipaddr", "192.168.1.1");
//   auto r = sb.run("service dnsmasq start");
//   EXPECT_EQ(r.status, 0) << sandbox::describe(r);
//   EXPECT_NE(sb.read("/tmp/dnsmasq.conf").find("interface=br0"), std::string::npos);
#pragma once
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace sandbox {

// Extra environment for a command, added to a clean one (HOME, PATH).
using Env = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int status = -1; // exit status; 128 + signal number when killed
    std::string out, err;
    bool ok() const { return status == 0; }
};

// "status N", then the standard output and error: for assertion messages.
std::string describe(const Result &r);

class Sandbox {
public:
    struct Options {
        bool stage = true;              // unpack the staged project over the root
        std::vector<std::string> shims; // recording shims beyond tests/sandbox/shims
        std::string name;               // harness directory name; default: the test's name
    };

    Sandbox();
    explicit Sandbox(const Options &options);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // A shell line, as root in / with a clean environment plus env. input
    // becomes its standard input (else /dev/null).
    Result run(const std::string &line, const Env &env = {}, const std::string &input = {});
    // An argument vector, no shell in between.
    Result exec(const std::vector<std::string> &argv, const Env &env = {},
                const std::string &input = {});
    // run() that must succeed (a test failure otherwise); its standard output.
    std::string sh(const std::string &line, const Env &env = {});
    // Polls a shell condition inside (every 50 ms) until it holds: for
    // daemons that come up in the background. False when it still fails
    // after `seconds` (a generous bound, not a timing check).
    bool wait_until(const std::string &condition, int seconds = 20);
    // Starts a long-running command in its own session and returns at once;
    // its output goes to the harness file bg-<n>.log, whose path is returned.
    std::string spawn(const std::string &line, const Env &env = {});

    // Files inside the sandbox.
    std::string path(const std::string &inside) const; // the same file seen from the host
    bool exists(const std::string &inside);
    std::string read(const std::string &inside); // "" when missing
    void write(const std::string &inside, const std::string &text, mode_t mode = 0644);

    // The settings store, through the installed nvram command.
    void nvram_set(const std::string &key, const std::string &value);
    void nvram_set(const Env &pairs);
    std::string nvram_get(const std::string &key);
    void nvram_unset(const std::string &key);

    // One entry per call of a recording shim, in order ("swconfig dev switch0
    // set reset 1"); clear_calls forgets those seen so far.
    std::vector<std::string> calls() const;
    void clear_calls();
    // What a shim prints and returns from now on.
    void shim_reply(const std::string &name, const std::string &output, int status = 0);

    // The system log: every line logged before this call.
    std::string syslog();

    // Kernel state.
    std::string ip_json(const std::string &args); // output of "ip -j <args>"
    std::string iptables_save(const std::string &table = {}, bool ipv6 = false);
    std::string sysctl(const std::string &key); // "net.ipv4.ip_forward" -> "1"

    // Further network namespaces inside (the ISP, LAN hosts). veth makes a
    // pair: `ours` in the router's namespace, `theirs` in namespace ns; both
    // are brought up.
    void add_netns(const std::string &ns);
    void veth(const std::string &ours, const std::string &ns, const std::string &theirs);
    Result run_in(const std::string &ns, const std::string &line, const Env &env = {});
    std::string spawn_in(const std::string &ns, const std::string &line, const Env &env = {});

    const std::string &dir() const { return dir_; } // harness directory on the host
    pid_t pid() const { return init_; }             // host pid of the sandbox's init

    // How ids are mapped into the sandbox: every id (the harness runs as
    // root), a normal user's 65536 subordinate ids through newuidmap and
    // newgidmap (/etc/subuid, /etc/subgid, the uidmap package), or only
    // the user's own uid (as 0).
    enum class IdMap { full, sub, single };
    static IdMap id_map();
    // Whether ids beyond root's are mapped, so daemons may change groups
    // (full or sub).
    static bool full_id_map();
    // Whether the host's own ids are mapped (the harness runs as root): the
    // host's root-owned files are then root's inside too, may be copied up
    // into the overlay, and set-id programs of root's work.
    static bool host_root();
    static std::string stage_dir();

private:
    Result launch(const std::vector<std::string> &argv, const Env &env, const std::string &input,
                  const std::string &log);
    void note(const std::string &what, int status);

    std::string dir_;
    pid_t launcher_ = -1;
    pid_t init_ = -1;
    int root_fd_ = -1; // the sandbox's root, for reading files
    unsigned seq_ = 0;
};

} // namespace sandbox

// Skips the test with a one-line reason when only one id is mapped.
#define SANDBOX_NEEDS_FULL_ID_MAP()                                                                     \
    do {                                                                                                \
        if (!::sandbox::Sandbox::full_id_map())                                                         \
            GTEST_SKIP() << "needs more ids than the user's own in the sandbox: run as root, or give "  \
                            "this user 65536 subordinate ids in /etc/subuid and /etc/subgid and "      \
                            "install uidmap (README: the suite without root)";                          \
    } while (0)
// Skips the test with a one-line reason unless the harness runs as root.
#define SANDBOX_NEEDS_HOST_ROOT(why)                                                \
    do {                                                                            \
        if (!::sandbox::Sandbox::host_root())                                       \
            GTEST_SKIP() << "needs the host's ids mapped (run as root): " << (why); \
    } while (0)
