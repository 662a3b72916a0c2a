// boot routines shared across files
#pragma once
#include <string>

// User script hooks: run the scripts matching a pattern of the user script
// directories; write the settings script <name> to /tmp/.<name>.
void run_user_scripts(const char *pattern);
void write_user_script(const char *name);
