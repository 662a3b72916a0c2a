// boot routines shared across files
#pragma once
#include <string>

// User scripts: run the matching scripts of the configuration directories.
void run_user_scripts(const char *pattern);
