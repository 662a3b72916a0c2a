// Factory defaults of the service framework: debugging and the user script
// settings.
#include "defaults.h"

const nvram_default core_defaults[] = {
    {"console_debug", "0"},
    {"debug_classes", "0"},
    {"rc_startup", ""},
    {"rc_shutdown", ""},
    {"rc_custom", ""},
    {"rc_usb", ""},
    {nullptr, nullptr},
};
