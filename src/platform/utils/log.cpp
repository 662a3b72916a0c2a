// System log lines. The tag names the daemon or service a line is about.
#include "nvram.h"
#include "utils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// openlog keeps the pointer it is given, so the tag lives here.
static char ident[32];

static void vlog(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (!tag || !*tag)
        tag = "service";
    if (std::strncmp(ident, tag, sizeof ident - 1) != 0) {
        std::strncpy(ident, tag, sizeof ident - 1);
        ident[sizeof ident - 1] = '\0';
        openlog(ident, 0, LOG_DAEMON);
    }
    vsyslog(prio, fmt, ap);
}

void yl_loginfo(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_INFO, tag, fmt, ap);
    va_end(ap);
}

static int debug_mask = -1;

int yl_debug_enabled(int cls)
{
    if (cls < 0 || cls > 31)
        return 0;
    if (debug_mask < 0)
        debug_mask = (int)std::strtoul(nvram_safe_get("debug_classes"), nullptr, 0);
    return (debug_mask >> cls) & 1;
}

void yl_debug(int cls, const char *fmt, ...)
{
    if (!yl_debug_enabled(cls))
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_DEBUG, "service", fmt, ap);
    va_end(ap);
}

void yl_logstart(const char *tag, int status)
{
    if (status == 0)
        yl_loginfo(tag, "daemon successfully started");
    else
        yl_loginfo(tag, "daemon failed to start (status %d)", status);
}
