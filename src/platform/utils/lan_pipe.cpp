// A two-program pipeline ("prog 2>&1 | sink") without a shell.
#include "utils.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

int _evalpipe(const char *const argv[], const char *const sink[], pid_t *ppid)
{
    if (!argv || !argv[0] || !sink || !sink[0])
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    posix_spawn_file_actions_t fa;
    pid_t spid = -1, pid = -1;
    int r = -1;

    // The sink reads the pipe.
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    if (posix_spawnp(&spid, sink[0], &fa, nullptr, const_cast<char *const *>(sink), environ) == 0) {
        posix_spawn_file_actions_destroy(&fa);
        // The program writes its output and errors into it.
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ) == 0)
            r = 0;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    close(fds[1]);
    if (r == 0 && ppid)
        *ppid = pid;
    return r;
}
