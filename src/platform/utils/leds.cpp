// Lamps through the kernel's LED class, and GPIO pins through sysfs.
#include "utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct lamp_name {
    int lamp;
    const char *led; // /sys/class/leds/<led>
};

// Lamp numbers as the rest of the system uses them.
const lamp_name generic_lamps[] = {
    {LED_POWER, "power"},   {LED_DIAG, "diag"},     {LED_CONNECTED, "wan"}, {LED_BRIDGE, "bridge"},
    {LED_WLAN0, "wlan0"},   {LED_WLAN1, "wlan1"},   {LED_WLAN2, "wlan2"},   {LED_SEC, "sec"},
    {LED_SEC0, "sec0"},     {LED_SEC1, "sec1"},
};

// Boards whose port lamps are driven by the switch: only the radio lamps
// are ours.
const lamp_name switch_lamp_board[] = {
    {LED_WLAN0, "white:wlan2g"},
    {LED_WLAN1, "white:wlan5g"},
};

const struct {
    int board;
    const lamp_name *map;
    size_t count;
} board_lamps[] = {
    {1093900, switch_lamp_board, sizeof switch_lamp_board / sizeof switch_lamp_board[0]},
};

const char *led_of(int lamp)
{
    int board = getRouterBrand();
    for (const auto &b : board_lamps) {
        if (b.board != board)
            continue;
        for (size_t i = 0; i < b.count; i++)
            if (b.map[i].lamp == lamp)
                return b.map[i].led;
        return nullptr;
    }
    for (const auto &l : generic_lamps)
        if (l.lamp == lamp)
            return l.led;
    return nullptr;
}

std::string trimmed(const std::string &path)
{
    std::string v;
    if (read_file(path.c_str(), v) < 0)
        return "";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

} // namespace

int led_control(int lamp, int action)
{
    const char *led = led_of(lamp);
    if (!led)
        return -1;
    std::string dir = std::string("/sys/class/leds/") + led + "/";
    if (!f_exists((dir + "brightness").c_str()))
        return -1;
    std::string value = "0";
    if (action == LED_ON) {
        value = trimmed(dir + "max_brightness");
        if (value.empty() || value == "0")
            value = "1";
    }
    return writestr((dir + "brightness").c_str(), value.c_str());
}

static std::string gpio_dir(int pin)
{
    std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin) + "/";
    if (!f_exists((dir + "value").c_str()))
        writestr("/sys/class/gpio/export", std::to_string(pin).c_str());
    return dir;
}

int get_gpio(int pin)
{
    if (pin < 0)
        return -1;
    std::string v = trimmed(gpio_dir(pin) + "value");
    if (v.empty())
        return -1;
    return std::atoi(v.c_str()) ? 1 : 0;
}

int set_gpio(int pin, int value)
{
    if (pin < 0)
        return -1;
    std::string dir = gpio_dir(pin);
    // "high"/"low" set the direction and the level in one step, so the pin
    // never drives the wrong level in between.
    if (trimmed(dir + "direction") != "out")
        return writestr((dir + "direction").c_str(), value ? "high" : "low");
    return writestr((dir + "value").c_str(), value ? "1" : "0");
}
