// stopservice NAME: run the stop of one service through the dispatcher.
#include <cstdio>

#include "service_list.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 1;
    }
    return run_service(argv[1], "stop", 0);
}
