// services routines shared across files
#pragma once
#include <string>

int init_hosts_file(void);
