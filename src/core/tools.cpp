// Small command-line tools for shell scripts and the operator.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service.h"
#include "utils.h"

static const char ipfmt_usage[] = "ipfmt <print option> <addr> <netmask>\n"
                                  "ipfmt <print option> <addr/cidr>\n\n"
                                  "print options:\n"
                                  "        b  : broadcast\n"
                                  "        n  : network\n"
                                  "        c  : cidr\n"
                                  "        N  : netmask\n\n";

int ipfmt_main(int argc, char **argv)
{
    if (argc < 3) {
        puts(ipfmt_usage);
        return 0;
    }
    struct in_addr addr, mask;
    if (argc == 3) {
        if (!inet_cidr_to_addr(argv[2], &addr, &mask)) {
            fputs("invalid cidr string\n", stderr);
            return 1;
        }
    } else {
        if (!inet_aton(argv[2], &addr)) {
            fputs("invalid address\n", stderr);
            return 1;
        }
        if (!inet_aton(argv[3], &mask)) {
            fputs("invalid netmask\n", stderr);
            return 1;
        }
    }
    switch (argv[1][0]) {
    case 'N':
        printf("%s\n", inet_ntoa(mask));
        break;
    case 'n':
        printf("%s\n", inet_ntoa(inet_netaddr_of(addr, mask)));
        break;
    case 'b':
        printf("%s\n", inet_ntoa(inet_bcastaddr_of(inet_netaddr_of(addr, mask), mask)));
        break;
    case 'c':
        printf("%s\n", inet_addr_to_cidr(addr, mask).c_str());
        break;
    default:
        fprintf(stderr, "invalid option\n%s", ipfmt_usage);
        return 1;
    }
    return 0;
}

int getmask_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "%s <netmask>\n", argv[0]);
        exit(1);
    }
    printf("%d", getmask(argv[1]));
    return 0;
}

int getipmask_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "%s <ifname>\n", argv[0]);
        exit(1);
    }
    printf("%s", get_ipfrominterface(argv[1]).c_str());
    return 0;
}
