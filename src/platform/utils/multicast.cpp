// Whether multicast is passed in from the WAN or between routed networks.
#include "nvram.h"
#include "utils.h"

// Number of networks with multicast on: the WAN when block_multicast is 0,
// and each interface whose "<name>_multicast" is 1.
int doMultiCast(void)
{
    int n = nvram_matchi("block_multicast", 0) ? 1 : 0;
    std::string list, word;
    getIfLists(list);
    foreach (word, list.c_str(), next) {
        if (nvram_nmatch("1", "%s_multicast", word.c_str()))
            n++;
    }
    return n;
}
