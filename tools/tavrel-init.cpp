// tavrel-init: the init process of the router. Runs the boot services
// through the dispatcher in their order, then waits. SIGTERM or SIGINT asks
// for a reboot: the shutdown sequence runs and the boot starts again (this
// is how the boot-failure reset restarts the router). SIGUSR1 or SIGUSR2
// asks for a halt: the shutdown sequence runs and init ends. As process 1
// it reaps every orphan.
//
// Started as any other process (in a container, a test root), it first
// makes itself process 1 of a new PID namespace with its own /proc, so that
// a signal to process 1 reaches it and pidof sees the router's processes;
// the outer process passes the requests on and ends with it.
//
// As the machine's own process 1 it asks the kernel to restart or power off
// after the shutdown sequence. Otherwise (its own namespace, or a kernel
// that refuses) the reboot is done in user space: the shutdown sequence has
// stopped the system's daemons and the boot starts over. A boot step still
// running when the reboot request arrives is killed, as a real restart
// would.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "service_list.h"
#include "utils.h"

namespace {

int signal_pipe[2] = {-1, -1};

enum request { NONE, REBOOT, HALT };
request pending = NONE;

void on_signal(int sig)
{
    int saved = errno;
    unsigned char c = (unsigned char)sig;
    ssize_t r = write(signal_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

void install_handlers(void)
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK)) {
        perror("pipe2");
        _exit(1);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD})
        sigaction(sig, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
}

// Wait for signals until `child` (when above 0) has ended, or, when
// `stop_on_request`, a request is pending; returns 1 when the child ended.
int wait_events(pid_t child, int stop_on_request)
{
    for (;;) {
        int status;
        pid_t pid;
        int ended = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == child)
                ended = 1;
        if (ended)
            return 1;
        if (pending != NONE && stop_on_request)
            return 0;
        struct pollfd p = {signal_pipe[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return 0;
        unsigned char sigs[64];
        ssize_t n = read(signal_pipe[0], sigs, sizeof(sigs));
        for (ssize_t i = 0; i < n; i++) {
            if ((sigs[i] == SIGTERM || sigs[i] == SIGINT) && pending == NONE)
                pending = REBOOT;
            else if (sigs[i] == SIGUSR1 || sigs[i] == SIGUSR2)
                pending = HALT;
        }
        if (pending != NONE && stop_on_request)
            return 0;
    }
}

// Run `service NAME start`; returns 0 when a request cut it short (the step
// is then killed), else 1: a step that fails or cannot start does not stop
// the boot.
int run_step(const char *name, int interruptible)
{
    yl_loginfo("init", "running %s", name);
    std::string prog = service_program();
    const char *argv[] = {prog.c_str(), name, "start", nullptr};
    pid_t pid = -1;
    _evalpid(argv, nullptr, 0, &pid);
    if (pid <= 0) {
        yl_loginfo("init", "cannot run %s", name);
        return 1;
    }
    if (wait_events(pid, interruptible))
        return 1;
    kill(pid, SIGKILL);
    wait_events(pid, 0);
    return 0;
}

pid_t inner_init = -1;
int own_namespace = 0; // process 1 of a namespace we made ourselves

void forward_signal(int sig)
{
    if (inner_init > 0)
        kill(inner_init, sig);
}

// Become process 1 of a new PID namespace when we are not process 1 already.
// Returns in the new process 1 (or in this process when that is not
// possible); the outer process ends here with the inner one's status.
void become_process_one(void)
{
    if (getpid() == 1 || unshare(CLONE_NEWPID | CLONE_NEWNS))
        return;
    inner_init = fork();
    if (inner_init < 0)
        return;
    if (inner_init == 0) {
        // Our own /proc, so that pids read there are pids of this namespace.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        own_namespace = 1;
        return;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaction(sig, &sa, nullptr);
    int status = 0;
    while (waitpid(inner_init, &status, 0) < 0 && errno == EINTR)
        ;
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

const char *const boot_steps[] = {"devinit", "sysinit", "check_bootfails", "post_sysinit", "init_start"};

} // namespace

int main(void)
{
    become_process_one();
    install_handlers();
    for (;;) {
        pending = NONE;
        yl_loginfo("init", "boot");
        int complete = 1;
        for (const char *step : boot_steps)
            if (pending != NONE || !run_step(step, 1)) {
                complete = 0;
                break;
            }
        if (complete)
            yl_loginfo("init", "boot complete");
        while (pending == NONE)
            wait_events(0, 1);
        request req = pending;
        yl_loginfo("init", req == HALT ? "halt requested" : "reboot requested");
        pending = NONE;
        run_step("init_stop", 0);
        if (pending == HALT)
            req = HALT;
        // The kernel's init restarts or powers off the machine; where the
        // kernel refuses (a container), the reboot is done in user space.
        if (getpid() == 1 && !own_namespace) {
            sync();
            reboot(req == HALT ? RB_POWER_OFF : RB_AUTOBOOT);
        }
        if (req == HALT) {
            yl_loginfo("init", "halted");
            if (getpid() == 1 && !own_namespace)
                for (;;)
                    wait_events(0, 0); // process 1 must not end
            return 0;
        }
    }
}
