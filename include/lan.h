// lan routines shared across files
#pragma once
#include <string>

// The WAN MAC address ("AA:BB:CC:DD:EE:FF") into buf.
void compute_wan_hwaddr(std::string &buf);
