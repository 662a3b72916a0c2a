// startservice_f NAME [-f]: like startservice, in the background; returns at
// once. The child leaves the caller's session so that the caller's end does
// not take it down.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "service_list.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME [-f]\n", argv[0]);
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid > 0)
        return 0;
    setsid();
    signal(SIGHUP, SIG_IGN);
    _exit(run_service(argv[1], "start", argc > 2 && !strcmp(argv[2], "-f")) & 0xff);
}
