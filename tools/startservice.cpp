// startservice NAME [-f]: run the start of one service through the dispatcher.
#include <cstdio>
#include <cstring>

#include "service_list.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME [-f]\n", argv[0]);
        return 1;
    }
    return run_service(argv[1], "start", argc > 2 && !strcmp(argv[2], "-f"));
}
