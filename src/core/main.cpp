// Entry of the multi-call program: everything happens in multicall_main.
#include "core.h"

int main(int argc, char **argv, char **envp)
{
    return multicall_main(argc, argv, envp);
}
