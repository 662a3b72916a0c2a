// boot routines shared across files
#pragma once
#include <string>

// User script hooks: run the scripts matching a pattern of the user script
// directories; write the settings script <name> to /tmp/.<name>.
int run_user_scripts(const char *pattern);
int write_user_script(const char *name);
