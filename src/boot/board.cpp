// Board facts the boot shows to the operator.
#include <string>

#include "boot.h"
#include "utils.h"

const char *getRouter(void)
{
    // The device tree names the board on these systems-on-chip.
    static std::string name;
    if (name.empty()) {
        std::string model;
        if (read_file("/proc/device-tree/model", model) == 0 && !model.empty()) {
            while (!model.empty() && (model.back() == '\0' || model.back() == '\n'))
                model.pop_back();
            name = model;
        }
        if (name.empty())
            name = "Generic MIPS router";
    }
    return name.c_str();
}
