// PPP over Ethernet on wan_ifname (or its VDSL VLAN).
#include "core.h"
#include "kernel.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"
#include "wanproto.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The local or the peer address of a point-to-point link as text.
static int link_addr(const char *name, bool peer, std::string &out)
{
    // Callers rely on out changing only on success, so they can pass an empty string and retry.
    struct in_addr a;
    if ((peer ? kaddr4_get_peer(name, &a) : kaddr4_get_primary(name, &a, nullptr)) < 0)
        return -1;
    out = kaddr_text(kaddr_v4(a));
    return 0;
}

// A VLAN of parent P with id vid ("%s.%04d"), created when missing.
static std::string ensure_vlan(const std::string &parent, int vid)
{
    std::string name;
    strcatf(name, "%s.%04d", parent.c_str(), vid);
    // An existing VLAN is returned untouched, so a second start neither adds it again nor takes it
    // down.
    if (!ifexists(name.c_str())) {
        std::string id = std::to_string(vid);
        // DEV_PLUS_VID makes the kernel pad the id to four digits, as the name above does: id 7 on
        // eth2 becomes eth2.0007. With another name type the check after the add would look for
        // the wrong name.
        eval_va("vconfig", "set_name_type", "DEV_PLUS_VID", nullptr);
        eval_va("vconfig", "add", parent.c_str(), id.c_str(), nullptr);
        // vconfig reports nothing useful on a kernel without 802.1Q.
        if (!ifexists(name.c_str()))
            yl_loginfo("wan", "VLAN device %s does not exist after vconfig add %s %s", name.c_str(), parent.c_str(),
                       id.c_str());
        else
            ifconfig(name.c_str(), IFUP, nullptr, nullptr);
    }
    return name;
}

// Chooses the device pppd will run on and brings the VLANs in line with the settings. With
// wan_vdsl set that is VLAN 7, otherwise wan_if itself.
static std::string pppoe_nic(const std::string &wan_if)
{
    // The VLANs hang on the Ethernet device, not on a switch VLAN: "vlan2" gives the parent eth2,
    // while "eth0" stays eth0.
    std::string parent = wan_if.compare(0, 4, "vlan") == 0 ? "eth2" : wan_if;
    if (nvram_matchi("wan_vdsl", 1)) {
        // VLAN 8 runs beside the PPPoE session with its own pid file and script, apart from those
        // of the main DHCP client.
        if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
            std::string tv = ensure_vlan(parent, 8);
            nvram_set("tvnicfrom", tv.c_str());
            wan_link_rc("/tmp/dhcpc_tv");
            start_dhcp_client(tv.c_str(), "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
        }
        return ensure_vlan(parent, 7);
    }
    // Without VDSL, VLANs 8 and 7 left on this parent by an earlier VDSL start are removed.
    const int vids[] = {8, 7};
    for (int vid : vids) {
        std::string name;
    strcatf(name, "%s.%04d", parent.c_str(), vid);
        if (ifexists(name.c_str()))
            eval_va("vconfig", "rem", name.c_str(), nullptr);
    }
    return wan_if;
}

// Prepares the device and the options file, stops other clients, then launches pppd. Without
// ppp_demand it ends there; with it, it waits for ppp0, stores the link's addresses and calls
// wan_done itself.
static void pppoe_up(const wan_link &l)
{
    int redial = l.redial;
    std::string wan_if = l.wan_if;
    std::string nic = pppoe_nic(wan_if);
    if (parse_ifname(nic.c_str()) < 0) {
        yl_loginfo("pppd", "no usable PPPoE interface");
        return;
    }
    // The options hold the password: only root reads or replaces them.
    if (ppp_dir() < 0 || write_file("/tmp/ppp/options.pppoe", pppoe_options_text(nic.c_str()), 0600) < 0) {
        perror("/tmp/ppp/options.pppoe");
        return;
    }
    wan_link_rc("/tmp/ppp/ip-up");
    wan_link_rc("/tmp/ppp/ip-down");
    unlink("/tmp/ppp/log");
    unlink("/tmp/ppp/connect-log");
    unlink("/tmp/ppp/set-pppoepid");

    // An older DHCP client, PPTP tunnel or pppd would compete for the WAN, so they go before the
    // new pppd starts.
    stop_dhcpc();
    stop_pptp();
    stop_daemon("pppd", "PPP daemon");
    start_pppmodules();
    log_eval_va("pppd", "file", "/tmp/ppp/options.pppoe", nullptr);

    if (!nvram_matchi("ppp_demand", 1)) {
        // A call with redial 1 does not start the redialler again.
        if (redial != 1)
            start_redial();
        return;
    }
    // Waits at most six seconds for the device, then goes on whether or not it exists.
    for (int i = 0; i < 6 && !ifexists("ppp0"); i++)
        sleep(1);
    std::string local, peer;
    for (int i = 0; i < 4; i++) {
        if (link_addr("ppp0", false, local) == 0)
            break;
        perror("ppp0");
        sleep(1);
    }
    nvram_set("wan_ipaddr", local.c_str());
    // A point-to-point link has no subnet, hence the host mask.
    nvram_set("wan_netmask", "255.255.255.255");
    for (int i = 0; i < 4; i++) {
        if (link_addr("ppp0", true, peer) == 0)
            break;
        perror("ppp0");
        sleep(1);
    }
    // The peer is the next hop. wan_done reads wan_gateway for the default route, so it must be
    // stored first.
    nvram_set("wan_gateway", peer.c_str());
    wan_done("ppp0");
    if (nvram_match("action_service", "start_pppoe")) {
        sleep(3);
        start_force_to_dial();
        // Cleared so that one request forces one dial and a later start does not repeat it.
        nvram_unset("action_service");
    }
}

} // namespace

extern const wan_proto wan_proto_pppoe = {"pppoe", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY,
                                          "wan_ipaddr", pppoe_up, stop_pppoe};
