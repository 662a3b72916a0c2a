// Boot and system lifecycle, and the user script hooks, shared across files.
#pragma once
#include <string>

// User scripts: run the matching scripts of the configuration directories.
// pattern: a suffix (".startup", ".ipup" ...) or "K**" / "S**".
void run_user_scripts(const char *pattern);
void run_dir_scripts(const char *directory, const char *pattern);
// Whether a directory entry runs for a pattern ("K**", "S**" or a suffix);
// executable is the owner-execute bit of the file.
int user_script_matches(const char *name, const char *pattern, int executable);
// Write the script held in a setting to /tmp/.<name> (mode 0700).
void write_user_script(const char *name);
// The file text write_user_script writes for a setting's value.
std::string user_script_text(const char *value);

// Network tuning step of the boot: connection tracking and TCP congestion control.
void tune_network(void);

// Runtime files.
std::string loginprompt_text(const char *board);
std::string passwd_text(const char *passwd_hash);
std::string group_text(void);

// Board name for the login banner.
const char *getRouter(void);
