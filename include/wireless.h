// wireless routines shared across files
#pragma once
#include <string>

// Radio bring-up and tear-down.
void configure_wifi(void);
void deconfigure_wifi(void);
