// startservices: start the services the boot sequence leaves to it, in the
// order of boot_services (service_list.h), each through the dispatcher.
#include "service_list.h"

int main(void)
{
    for (const char *const *s = boot_services; *s; s++)
        run_service(*s, "start", 0);
    return 0;
}
