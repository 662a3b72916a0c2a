// The access-point file of a radio built in-process from a private store
// and a described radio, every file parsed by the real hostapd.
#include "wireless_support.h"

#include <cstdio>

using namespace wifitest;

namespace {

Env env("wireless_ap");

std::string conf(int radio = 0)
{
    std::string s;
    read_file(strprintf("/tmp/wlan%d_hostap.conf", radio).c_str(), s);
    return s;
}

TEST(ApConfig, Dump)
{
    env.radio(0, DUAL_BAND);
    with_private_tmp([] {
        load({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "secretpassword"}, {"wlan0_ccmp", "1"},
              {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"}, {"wlan0_net_mode", "mixed"}});
        write_ap_config(0, 1, 0);
        std::string c = conf();
        printf("%s\n----\n%s\n", c.c_str(), hostapd_parse(c, "/tmp").c_str());
    });
}

} // namespace
