// services routines shared across files
#pragma once
#include <string>

// Re-create /tmp/hosts (localhost and the router's name).
int init_hosts_file(void);
