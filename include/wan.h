// wan routines shared across files
#pragma once
#include <string>

// Bring the WAN up by protocol; redial 1 is a reconnection only.
void start_wan(int redial);
