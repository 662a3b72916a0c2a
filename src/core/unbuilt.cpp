// Routines whose subsystems are not built yet. Each logs that it is not built and returns.
// Building a routine means deleting its line here.
#include "service.h"
#include "boot.h"
#include "firewall.h"
#include "utils.h"
#include "boot.h"
#include "lan.h"
#include "services.h"
#include "wan.h"
#include "wireless.h"

#define UNBUILT_VOID(fn) int fn(void) { yl_loginfo("service", #fn ": not built"); return 0; }
#define UNBUILT_MAIN(fn) int fn(int, char **) { yl_loginfo("service", #fn ": not built"); return 0; }
#define UNBUILT_FN(decl, ret) decl { yl_loginfo("service", "%s: not built", __func__); return ret; }

// Firewall and traffic control

// Network services
