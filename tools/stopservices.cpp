// stopservices: stop the daemons of the system in the order of
// shutdown_services (service_list.h), each through the dispatcher.
#include "service_list.h"

int main(void)
{
    for (const char *const *s = shutdown_services; *s; s++)
        run_service(*s, "stop", 0);
    return 0;
}
