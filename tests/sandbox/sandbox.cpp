// Test helper library over tests/sandbox/enter (see sandbox.h).
#include "sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sandbox {

namespace {

// launch() starts commands from an empty environment, so this search path has to be passed in
// explicitly; the test process's own PATH does not reach them.
const char *const kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Reads until end of file instead of trusting a size, since files under /proc report none. An
// interrupted read is repeated; any other error ends the loop, and what was read so far is
// returned. The descriptor stays the caller's to close.
std::string slurp_fd(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, size_t(n));
    }
    return s;
}

// A file that cannot be opened reads as "", so callers cannot tell missing from empty. calls()
// relies on this: no file yet simply means no calls.
std::string slurp(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string s = slurp_fd(fd);
    ::close(fd);
    return s;
}

// The flags decide what happens to old content: the default replaces it, while note() passes
// O_APPEND to add to it.
void spill(const std::string &path, const std::string &text, int flags = O_TRUNC)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        throw std::runtime_error("sandbox: cannot write " + path + ": " + strerror(errno));
    const char *p = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
}

std::string build_dir()
{
    // Cuts the last component off the stage path: "/b/stage" gives "/b", next to which the
    // sandboxes directory is made.
    std::string stage = TAVREL_STAGE;
    return stage.substr(0, stage.rfind('/'));
}

// A name fit for a directory: the running test's, else "sandbox".
std::string default_name()
{
    std::string name = "sandbox";
    // current_test_info() is null while no test runs, for instance in a static object or a global
    // set-up; the plain name is kept then.
    if (auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // The name must stay one path component. A parameterized test "Suite/Case.Name/0" becomes
    // "Suite_Case.Name_0". The cast matters because isalnum is undefined for negative char values.
    for (char &c : name)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
            c = '_';
    return name;
}

// Tells apart several sandboxes of one test in the same process; the pid in the directory name
// tells apart parallel test processes.
std::atomic<unsigned> g_count{0};

void sleep_ms(int ms)
{
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. A
    // signal may cut the sleep short, so callers should loop on a condition.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Makes an argument readable and pasteable in commands.log; nothing is executed from the result.
// An empty argument becomes '' and it's becomes 'it'\''s'.
std::string quote_arg(const std::string &a)
{
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$`;&|<>()*?[]{}~#!") == std::string::npos)
        return a;
    std::string q = "'";
    for (char c : a) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

} // namespace

std::string describe(const Result &r)
{
    std::string s = "status " + std::to_string(r.status);
    s += "\n--- stdout ---\n" + r.out;
    s += "\n--- stderr ---\n" + r.err;
    return s;
}

namespace {
bool executable_on_path(const char *name)
{
    for (const char *dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Whether /etc/subuid (or subgid) gives this user a range of at least
// 65536 ids, by name or by number: the same test tests/sandbox/enter makes.
bool has_subids(const char *file)
{
    // name starts out as the number, so a user without a passwd entry is still matched by uid.
    std::string uid = std::to_string(geteuid()), name = uid;
    if (struct passwd *pw = getpwuid(geteuid()))
        name = pw->pw_name;
    std::string all = slurp(file);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos)
            nl = all.size();
        std::string line = all.substr(pos, nl - pos);
        pos = nl + 1;
        // For "alice:100000:65536" a is 5 and b is 12, so the count is parsed from offset 13.
        // Lines with fewer than two colons, such as blank ones, are skipped.
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string who = line.substr(0, a);
        // One range must be large enough by itself; the counts of several smaller ranges are not
        // added up.
        if ((who == name || who == uid) && strtoull(line.c_str() + b + 1, nullptr, 10) >= 65536)
            return true;
    }
    return false;
}
} // namespace

// Worked out afresh on every call from the effective uid, the environment and the subid files.
// launch() picks its nsenter options from it, so the two variables must not change while a Sandbox
// is alive. Their presence counts, even with an empty value.
Sandbox::IdMap Sandbox::id_map()
{
    if (geteuid() == 0)
        return getenv("SANDBOX_NO_FULLMAP") ? IdMap::single : IdMap::full;
    if (!getenv("SANDBOX_NO_SUBIDS") && executable_on_path("newuidmap") && executable_on_path("newgidmap") &&
        has_subids("/etc/subuid") && has_subids("/etc/subgid"))
        return IdMap::sub;
    return IdMap::single;
}

bool Sandbox::full_id_map()
{
    return id_map() != IdMap::single;
}

bool Sandbox::host_root()
{
    return id_map() == IdMap::full;
}

std::string Sandbox::stage_dir()
{
    return TAVREL_STAGE;
}

Sandbox::Sandbox() : Sandbox(Options{}) {}

// Prepares the harness directory, forks the launcher script and blocks until it prints "ready
// <pid>" or closes its output. Any failure throws, and since the destructor does not run for an
// object whose constructor threw, a launcher that has been started must be reaped here.
Sandbox::Sandbox(const Options &options)
{
    std::string name = options.name.empty() ? default_name() : options.name;
    dir_ = build_dir() + "/sandboxes/" + name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(g_count++);
    std::error_code ec;
    // Clears what an earlier process with the same pid may have left. The result is overwritten by
    // the next call, whose error is the one that counts; creating .run also creates dir_ itself.
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_ + "/.run", ec);
    if (ec)
        throw std::runtime_error("sandbox: cannot create " + dir_ + ": " + ec.message());
    // Written before the fork, so the list is complete by the time the script starts.
    if (!options.shims.empty()) {
        std::string list;
        for (auto &s : options.shims)
            list += s + "\n";
        spill(dir_ + "/shims", list);
    }
    // Checked before anything is started, so that a forgotten stage step gives a clear message
    // instead of a launcher failure.
    if (options.stage && access((std::string(TAVREL_STAGE) + "/sbin/service").c_str(), X_OK) != 0)
        throw std::runtime_error("sandbox: no staged project in " TAVREL_STAGE
                                 " (run the 'stage' test first: ctest -R stage)");

    std::string script = std::string(TAVREL_SANDBOX_DIR) + "/enter";
    std::vector<std::string> args = {script, "--serve", "--dir", dir_};
    if (options.stage) {
        args.push_back("--stage");
        args.push_back(TAVREL_STAGE);
    }
    // The pointers refer into the strings of args, which must therefore not be changed or extended
    // from here until execv.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pfd[2];
    // Close-on-exec keeps both ends out of other programs the test may start; a stray copy of the
    // write end would delay the end of file awaited below. dup2 clears the flag on the child's
    // standard output.
    if (pipe2(pfd, O_CLOEXEC) != 0)
        throw std::runtime_error("sandbox: pipe failed");
    std::string log = dir_ + "/launcher.log";
    // Taken before the fork: the child compares it with getppid() to learn whether its parent has
    // already gone.
    pid_t parent = getpid();
    launcher_ = fork();
    if (launcher_ < 0)
        throw std::runtime_error("sandbox: fork failed");
    if (launcher_ == 0) {
        // The sandbox must not outlive the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl, so an earlier death is
        // caught here. The kernel counts the forking thread as the parent: create a Sandbox in a
        // thread that outlives it.
        if (getppid() != parent)
            _exit(127);
        int null = ::open("/dev/null", O_RDONLY);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(pfd[1], 1);
        dup2(err, 2);
        // Must follow the dup2 calls, which still need the pipe, the log and /dev/null under their
        // old numbers.
        closefrom(3);
        // A blocked-signal mask survives exec, so it is emptied to keep the test's mask from the
        // launcher.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    ::close(pfd[1]);
    std::string line;
    char c;
    // Reads up to the first newline. The parent has closed its write end, so a launcher that dies
    // early shows as end of file rather than a hang, and init_ then stays -1.
    for (;;) {
        ssize_t n = ::read(pfd[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(pfd[0]);
    // "ready 4321" yields 4321, the number starting at offset 6. Text that is no number gives 0,
    // which is rejected below like a missing line.
    if (line.rfind("ready ", 0) == 0)
        init_ = atoi(line.c_str() + 6);
    if (init_ > 0) {
        std::string root = "/proc/" + std::to_string(init_) + "/root";
        // O_PATH is enough, because the descriptor serves just as the starting point for
        // open_inside().
        root_fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (init_ <= 0 || root_fd_ < 0) {
        // SIGKILL cannot be held off, so the waitpid after it returns and no zombie is left. The
        // launcher's log goes into the exception, as the caller gets no object to ask.
        kill(launcher_, SIGKILL);
        waitpid(launcher_, nullptr, 0);
        launcher_ = -1;
        throw std::runtime_error("sandbox: did not start (" + dir_ + "):\n" + slurp(log));
    }
}

Sandbox::~Sandbox()
{
    if (root_fd_ >= 0)
        ::close(root_fd_);
    // Killing the init ends the PID namespace; the launcher exits once the
    // last process in it is gone, so nothing is left when waitpid returns.
    if (init_ > 0)
        kill(init_, SIGKILL);
    // The wait comes before the removal below: until the launcher is gone, processes inside may
    // still be writing to the harness directory.
    if (launcher_ > 0) {
        while (waitpid(launcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Looks at the running test as a whole, so a failure unrelated to this sandbox, recorded
    // before its destruction, also keeps the directory.
    bool failed = ::testing::Test::HasFailure();
    if (!failed && !getenv("TAVREL_KEEP_SANDBOX")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    } else {
        fprintf(stderr, "sandbox: kept %s\n", dir_.c_str());
    }
}

void Sandbox::note(const std::string &what, int status)
{
    // Gives lines such as "[0] service syslog start". Callers note a command after it has
    // finished, so the file is in order of completion.
    spill(dir_ + "/commands.log", "[" + std::to_string(status) + "] " + what + "\n", O_APPEND);
}

// The common path of all commands: builds an nsenter command line, forks, waits and collects the
// result. Output goes to files, not pipes, so a daemon that keeps its standard output open does
// not hold up the return, and large output cannot block the command. With a log, both streams go
// there and Result's out and err stay empty.
Result Sandbox::launch(const std::vector<std::string> &inner, const Env &env,
                       const std::string &input, const std::string &log)
{
    // Numbers this command's files. spawn() and spawn_in() read seq_ just before calling, so
    // bg-<n>.log carries the same number.
    unsigned n = seq_++;
    std::string base = dir_ + "/.run/" + std::to_string(n);
    std::string in = "/dev/null", out = base + ".out", err = base + ".err";
    if (!log.empty())
        out = err = log;
    if (!input.empty()) {
        in = base + ".in";
        spill(in, input);
    }

    // The line is nested: nsenter, setpriv, env, then the inner command. Each "--" ends one tool's
    // options, so that the next tool's are not taken for its own.
    std::vector<std::string> args = {"nsenter", "-t", std::to_string(init_)};
    IdMap map = id_map();
    if (map == IdMap::full) {
        args.push_back("--all");
    } else {
        // The host's cgroup and time namespaces are not ours to join. With
        // only our uid mapped, groups cannot be set: keep ours.
        args.push_back("--user");
        if (map == IdMap::single)
            args.push_back("--preserve-credentials");
        for (const char *ns : {"--mount", "--net", "--uts", "--ipc", "--pid"})
            args.push_back(ns);
    }
    // Joining gives every capability of the sandbox's user namespace: drop
    // CAP_SYS_BOOT as its init did, so that reboot fails with EPERM.
    for (const char *a : {"-r", "-w", "--", "setpriv", "--bounding-set", "-sys_boot", "--", "env",
                          "-i", "HOME=/root", "LOGNAME=root", "USER=root"})
        args.push_back(a);
    args.push_back(std::string("PATH=") + kPath);
    // A sanitizer build's settings reach the programs inside too; nothing
    // else of the test's environment does.
    for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(k))
            args.push_back(std::string(k) + "=" + v);
    // These come after the fixed settings, so a test can override HOME or PATH: env lets the later
    // assignment win. The first word of inner must not contain "=", or env would take it for an
    // assignment too.
    for (auto &[k, v] : env)
        args.push_back(k + "=" + v);
    args.insert(args.end(), inner.begin(), inner.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("sandbox: fork failed");
    if (pid == 0) {
        int i = ::open(in.c_str(), O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // With a shared log both streams use one open file and so one offset, which keeps their
        // lines in order of writing.
        int e = out == err ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 means that the harness files could not be opened, 127 that nsenter could not be
        // executed. A command inside may return the same numbers itself.
        if (i < 0 || o < 0 || e < 0)
            _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Keeps the test's other descriptors from daemons that live on inside the sandbox.
        closefrom(3);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp("nsenter", argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Result r;
    // A process killed by SIGKILL, signal 9, is reported as 137, as a shell would do.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Captured output is read and then removed; a log stays, since the caller is given its path.
    if (log.empty()) {
        r.out = slurp(out);
        r.err = slurp(err);
        unlink(out.c_str());
        unlink(err.c_str());
    }
    if (!input.empty())
        unlink(in.c_str());
    return r;
}

Result Sandbox::run(const std::string &line, const Env &env, const std::string &input)
{
    Result r = launch({"/bin/sh", "-c", line}, env, input, {});
    note(line, r.status);
    return r;
}

Result Sandbox::exec(const std::vector<std::string> &argv, const Env &env,
                     const std::string &input)
{
    Result r = launch(argv, env, input, {});
    std::string shown;
    for (auto &a : argv)
        shown += (shown.empty() ? "" : " ") + quote_arg(a);
    note(shown, r.status);
    return r;
}

std::string Sandbox::sh(const std::string &line, const Env &env)
{
    Result r = run(line, env);
    // ADD_FAILURE does not end the test, so the caller goes on with whatever output there was.
    if (!r.ok())
        ADD_FAILURE() << "in the sandbox: " << line << "\n" << describe(r);
    return r.out;
}

bool Sandbox::wait_until(const std::string &condition, int seconds)
{
    // The whole loop runs in one shell inside, which costs a single nsenter. Twenty tries a
    // second: 20 seconds give a limit of 400, so the 400th failure exits with 1. The newline after
    // the condition ends it as a command. Time spent in the condition itself comes on top.
    std::string loop = "i=0; until " + condition + "\ndo i=$((i + 1)); [ $i -lt " +
                       std::to_string(seconds * 20) + " ] || exit 1; sleep 0.05; done";
    Result r = launch({"/bin/sh", "-c", loop}, {}, {}, {});
    note("(wait until) " + condition, r.status);
    return r.ok();
}

std::string Sandbox::spawn(const std::string &line, const Env &env)
{
    std::string log = dir_ + "/bg-" + std::to_string(seq_) + ".log";
    // setsid -f returns once it has forked, so the status tells whether the start worked, not how
    // the line ended; errors of the line itself appear in the log.
    Result r = launch({"setsid", "-f", "/bin/sh", "-c", line}, env, {}, log);
    note("(background) " + line, r.status);
    if (!r.ok())
        ADD_FAILURE() << "in the sandbox, cannot start: " << line;
    return log;
}

// With init 4321, "/tmp/x" becomes "/proc/4321/root/tmp/x", so the argument must begin with a
// slash. An absolute symbolic link on the way resolves in the reader's own root, unlike in
// open_inside().
std::string Sandbox::path(const std::string &inside) const
{
    return "/proc/" + std::to_string(init_) + "/root" + inside;
}

namespace {
// Opens a path inside the sandbox's root: absolute links resolve there too.
int open_inside(int root, const std::string &inside, int flags)
{
    // The kernel demands zero in the fields not used, including mode when nothing is created, so
    // this helper is for existing files.
    struct open_how how = {};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT;
    std::string rel = inside;
    while (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    // The root itself, "/", is empty after stripping, and an empty path would fail with ENOENT.
    if (rel.empty())
        rel = ".";
    // RESOLVE_IN_ROOT gives EAGAIN when any mount or rename anywhere on the
    // machine races the walk (other sandboxes mount all the time): retry.
    int fd;
    // Gives up after 100 pauses of 1 ms, about a tenth of a second; errors other than EAGAIN are
    // returned at once.
    for (int i = 0; (fd = int(syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how))) < 0 && errno == EAGAIN && i < 100;
         i++)
        usleep(1000);
    return fd;
}
bool under_proc(const std::string &p)
{
    // The slash in the second test keeps names such as "/process" out.
    return p == "/proc" || p.rfind("/proc/", 0) == 0;
}
} // namespace

bool Sandbox::exists(const std::string &inside)
{
    // /proc shows the reader's own namespaces: look from inside.
    if (under_proc(inside))
        return exec({"test", "-e", inside}).ok();
    // O_PATH asks for no read permission on the file. Links are followed, so a dangling one counts
    // as missing, just as with test -e above.
    int fd = open_inside(root_fd_, inside, O_PATH);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string Sandbox::read(const std::string &inside)
{
    if (under_proc(inside))
        return exec({"cat", inside}).out;
    int fd = open_inside(root_fd_, inside, O_RDONLY);
    if (fd < 0)
        return {};
    std::string s = slurp_fd(fd);
    ::close(fd);
    return s;
}

void Sandbox::write(const std::string &inside, const std::string &text, mode_t mode)
{
    char m[16];
    // chmod wants octal text: 0644 becomes "644".
    snprintf(m, sizeof m, "%o", unsigned(mode));
    // cat, not a redirection of printf: the text may be any bytes; the
    // harness passes it as standard input.
    Result r = exec({"/bin/sh", "-c",
                     "mkdir -p \"$(dirname \"$1\")\" && cat > \"$1\" && chmod \"$2\" \"$1\"", "sh",
                     inside, m},
                    {}, text.empty() ? std::string() : text);
    if (!r.ok())
        ADD_FAILURE() << "in the sandbox, cannot write " << inside << "\n" << describe(r);
}

void Sandbox::nvram_set(const std::string &key, const std::string &value)
{
    nvram_set(Env{{key, value}});
}

void Sandbox::nvram_set(const Env &pairs)
{
    // One command per pair, in the given order; a failed one is reported and the rest are still
    // set.
    for (auto &[k, v] : pairs) {
        Result r = exec({"nvram", "set", k + "=" + v});
        if (!r.ok())
            ADD_FAILURE() << "nvram set " << k << " failed\n" << describe(r);
    }
}

// Drops a single newline from the output and ignores the status, so a failing command that prints
// nothing reads like an empty value.
std::string Sandbox::nvram_get(const std::string &key)
{
    std::string out = exec({"nvram", "get", key}).out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void Sandbox::nvram_unset(const std::string &key)
{
    Result r = exec({"nvram", "unset", key});
    if (!r.ok())
        ADD_FAILURE() << "nvram unset " << key << " failed\n" << describe(r);
}

// Reads the file on the host side, so no command is run and commands.log stays untouched. A last
// line without its newline counts as a call too.
std::vector<std::string> Sandbox::calls() const
{
    std::vector<std::string> v;
    std::string all = slurp(dir_ + "/calls");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos)
            nl = all.size();
        v.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

void Sandbox::clear_calls()
{
    // Truncate in place: the shims append to the same file.
    spill(dir_ + "/calls", "");
}

// Output and status live in two files, <name> and <name>.rc; a later call for the same shim
// replaces both.
void Sandbox::shim_reply(const std::string &name, const std::string &output, int status)
{
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/reply", ec);
    spill(dir_ + "/reply/" + name, output);
    spill(dir_ + "/reply/" + name + ".rc", std::to_string(status) + "\n");
}

std::string Sandbox::syslog()
{
    // syslogd handles datagrams in order: once our mark is in the file, so is
    // everything logged before it.
    std::string mark = "sandbox-mark-" + std::to_string(seq_);
    Result r = exec({"logger", "-t", "sandbox", mark});
    if (!r.ok())
        ADD_FAILURE() << "logger failed\n" << describe(r);
    std::string file = dir_ + "/log/messages";
    std::string text;
    // Waits at least 20 seconds in all if the mark does not show up, then goes on with the text it
    // has.
    for (int i = 0; i < 20000; i++) {
        text = slurp(file);
        if (text.find(mark) != std::string::npos)
            break;
        sleep_ms(1);
    }
    // Drop our marks.
    std::string clean;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // For a last line without a newline, nl is its last character, so the length below still
        // covers it: "ab" gives nl 1 and length 2.
        if (nl == std::string::npos)
            nl = text.size() - 1;
        std::string line = text.substr(pos, nl - pos + 1);
        // The tag given to logger and the mark are matched together. Dropping these lines lets a
        // test take an earlier result's length as an offset into a later one.
        if (line.find("sandbox: sandbox-mark-") == std::string::npos)
            clean += line;
        pos = nl + 1;
    }
    return clean;
}

std::string Sandbox::ip_json(const std::string &args)
{
    // The arguments pass through a shell, so one string may hold several words and its own
    // quoting.
    return sh("ip -j " + args);
}

std::string Sandbox::iptables_save(const std::string &table, bool ipv6)
{
    std::vector<std::string> argv = {ipv6 ? "ip6tables-save" : "iptables-save"};
    if (!table.empty()) {
        argv.push_back("-t");
        argv.push_back(table);
    }
    Result r = exec(argv);
    if (!r.ok())
        ADD_FAILURE() << argv[0] << " failed\n" << describe(r);
    return r.out;
}

std::string Sandbox::sysctl(const std::string &key)
{
    std::string p = "/proc/sys/" + key;
    // "/proc/sys/" is 10 characters long, so the prefix is left alone: "net.ipv4.ip_forward"
    // becomes "/proc/sys/net/ipv4/ip_forward". read() then looks from inside, where the
    // namespace's own values show.
    for (size_t i = 10; i < p.size(); i++)
        if (p[i] == '.')
            p[i] = '/';
    std::string v = read(p);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

void Sandbox::add_netns(const std::string &ns)
{
    Result r = exec({"ip", "netns", "add", ns});
    // A new network namespace starts with its loopback down. r holds the first step that failed,
    // since later ones run only after success.
    if (r.ok())
        r = exec({"ip", "-n", ns, "link", "set", "lo", "up"});
    if (!r.ok())
        ADD_FAILURE() << "cannot add network namespace " << ns << "\n" << describe(r);
}

void Sandbox::veth(const std::string &ours, const std::string &ns, const std::string &theirs)
{
    // The peer is created directly in ns, which must already exist through add_netns().
    Result r = exec({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", ns});
    if (r.ok())
        r = exec({"ip", "link", "set", ours, "up"});
    if (r.ok())
        r = exec({"ip", "-n", ns, "link", "set", theirs, "up"});
    if (!r.ok())
        ADD_FAILURE() << "cannot make veth " << ours << " <-> " << ns << ":" << theirs << "\n"
                      << describe(r);
}

namespace {
// Into namespace ns, with a read-only sysfs of its own (unlike "ip netns
// exec", which mounts a writable one).
std::vector<std::string> in_netns(const std::string &ns, std::vector<std::string> argv)
{
    // unshare comes after joining the network namespace: the mount stays private to this command,
    // and sysfs shows the devices of the namespace it is mounted from. The trailing "sh" fills $0,
    // so "$@" is exactly argv, and exec passes the command's status through.
    std::vector<std::string> v = {"nsenter", "--net=/run/netns/" + ns, "--", "unshare", "--mount",
                                  "--", "/bin/sh", "-c",
                                  "mount -t sysfs -o ro sysfs /sys && exec \"$@\"", "sh"};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}
} // namespace

Result Sandbox::run_in(const std::string &ns, const std::string &line, const Env &env)
{
    Result r = launch(in_netns(ns, {"/bin/sh", "-c", line}), env, {}, {});
    note("(in " + ns + ") " + line, r.status);
    return r;
}

std::string Sandbox::spawn_in(const std::string &ns, const std::string &line, const Env &env)
{
    std::string log = dir_ + "/bg-" + std::to_string(seq_) + ".log";
    // setsid comes last in the chain, so a missing namespace or a failed mount still shows in the
    // status.
    Result r = launch(in_netns(ns, {"setsid", "-f", "/bin/sh", "-c", line}), env, {}, log);
    note("(background in " + ns + ") " + line, r.status);
    if (!r.ok())
        ADD_FAILURE() << "in " << ns << ", cannot start: " << line;
    return log;
}

} // namespace sandbox
