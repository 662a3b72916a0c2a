// Boot and system lifecycle, and the user script hooks, shared across files.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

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
// Run one hook file with args (null-terminated, may be null), killed after
// user_script_timeout() seconds (logged). A file without "#!" runs through
// /bin/sh, one with "#!" but no execute bit through its interpreter; what
// cannot run is logged and skipped. The exit status, or -1.
int run_user_script(const char *path, const char *const *args);
// run_user_script for a file in a directory every user may write to
// (/tmp): it runs only when it is a plain file owned by root that neither
// group nor others may write (else one log line); -1 when it did not run.
int run_rc_file(const char *path, const char *const *args);
// write_user_script(name), then run /tmp/.<name> as run_rc_file does.
int run_setting_script(const char *name, const char *const *args);
// The setting `user_script_timeout` (1..86400 s, default 60).
int user_script_timeout(void);
// The vector that runs a hook file, from its first bytes (head, len) and
// its execute bit; -1 when nothing can run it.
int user_script_argv(const char *path, const char *head, size_t len, int executable,
                     std::vector<std::string> &argv);

// The boot-failure count `boot_fails` (0..6, 0 when unset or bad).
int boot_fail_count(void);

// Network tuning step of the boot: connection tracking and TCP congestion control.
void tune_network(void);

// Runtime files.
std::string loginprompt_text(const char *board);
std::string passwd_text(const char *passwd_hash);
std::string group_text(void);

// Board name for the login banner.
const char *getRouter(void);
