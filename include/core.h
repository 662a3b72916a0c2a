// Service framework: entry, dispatcher, daemon stop and reload.
#pragma once
#include <string>

// The program's main: applet dispatch by the base name of argv[0], or the
// service dispatcher under the name "service". Returns the exit status.
int multicall_main(int argc, char **argv, char **envp);
// The usage text and service listing, exactly as printed.
std::string service_usage(const char *argv0);

// Stop a daemon by process name: SIGTERM, 4 s, SIGKILL, 4 s.
// 0 when it was not running, 1 when it was stopped.
int stop_daemon(const char *name, const char *label);
// SIGHUP to the running daemon: 0, or -1 when it does not run.
int reload_daemon(const char *name);
