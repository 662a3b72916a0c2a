// LAN bring-up: the LAN bridge br0, its members, addresses and MAC.
#include "kernel.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"
#include "wireless.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Builds the LAN from nvram settings: start_lan picks the member and WAN interfaces for the board,
// stores their names, recreates br0, hands the members that are present to configure_lan_member or
// bring_up_wl0, then sets MAC, address and gateway routes. stop_lan takes the bridge apart by the
// stored names, so lan_ifname, lan_ifnames and wan_ifname must still describe the running set-up.
// The MAC helpers also meet in nvram: init_lan_hwaddr fills in lan_hwaddr and et0macaddr, while
// compute_wan_hwaddr and wan_duid_mac start from the system MAC and return their result in the
// caller's buffer.
enum { IFUP_ALLMULTI = 4675 }; // IFUP | IFF_ALLMULTI

// Null, empty and all-zero text count as no address; the form of other text is not checked.
static bool mac_set(const char *mac)
{
    return mac && *mac && std::strcmp(mac, "00:00:00:00:00:00");
}

// A member's bridge: the one the configuration names for it.
static const char *member_bridge(const char *ifname, std::string &buf)
{
    return getBridge(ifname, buf);
}

// A bridged member returns early without an address of its own, even when no bridge is named for
// it. Only a routed one goes on to the MTU, queue length, MAC and address of its own settings.
void configure_lan_member(const char *ifname)
{
    if (!lan_check_ifname(ifname, "lan member"))
        return;
    if (nvram_default_nmatchi(1, 1, "%s_bridged", ifname)) {
        std::string buf;
        const char *br = member_bridge(ifname, buf);
        if (br) {
            // A port that is down never forwards; the board's VLAN devices
            // are created down. An address it kept from a start as a routed
            // interface would stay on the port with its route beside the
            // bridge.
            ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
            br_add_interface(br, ifname);
        }
        return;
    }
    if (!std::strncmp(ifname, "wl", 2))
        ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
    // These values stand when the configured text is no number in range. A queue length of 0 is
    // accepted, an MTU of 0 is not.
    int mtu = 1500, txq = 1000;
    parse_intr(getMTU(ifname).c_str(), 1, INT_MAX, &mtu);
    parse_intr(getTXQ(ifname).c_str(), 0, INT_MAX, &txq);
    set_mtu(ifname, mtu);
    set_txqueuelen(ifname, txq);
    const char *mac = nvram_nget("%s_hwaddr", ifname);
    // An empty setting keeps the present MAC. It goes on before the address, so gratarp runs with
    // the final one.
    if (*mac)
        set_hwaddr(ifname, mac);
    ifconfig(ifname, IFUP, nvram_nget("%s_ipaddr", ifname), nvram_nget("%s_netmask", ifname));
    log_eval_va("gratarp", ifname, nullptr);
}

// A stored lan_hwaddr wins, then the interface's present MAC, then et0macaddr. The result is
// written to the interface in every case, so ifname must exist by now.
void init_lan_hwaddr(const char *ifname)
{
    std::string cur;
    if (get_hwaddr(ifname, cur)) {
        if (nvram_match("lan_hwaddr", ""))
            nvram_set("lan_hwaddr", cur.c_str());
        // A MAC with colons has 17 characters, so 12 fits one without separators, such as
        // 001122334455. It is replaced by one derived from wl0_hwaddr, and the LAN and WAN
        // addresses made from the old value are dropped.
        if (getRouterBrand() == 15895 && std::strlen(nvram_safe_get("et0macaddr")) == 12) {
            std::string wl = std::string(nvram_safe_get("wl0_hwaddr")).substr(0, 30);
            MAC_SUB(wl);
            nvram_set("et0macaddr", wl.c_str());
            nvram_unset("lan_hwaddr");
            nvram_unset("wan_hwaddr");
            nvram_commit();
            eval_va("event", "5", "1", "15", nullptr);
        }
        if (nvram_match("et0macaddr", "")) {
            if (!nvram_match("et0macaddr_safe", ""))
                nvram_set("et0macaddr", nvram_safe_get("et0macaddr_safe"));
            else
                nvram_set("et0macaddr", nvram_safe_get("lan_hwaddr"));
        }
    }
    // Reached with an empty setting when the interface's MAC could not be read, or when the brand
    // case above has just cleared it.
    if (nvram_match("lan_hwaddr", ""))
        nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
    set_hwaddr(ifname, nvram_safe_get("lan_hwaddr"));
}

void compute_wan_hwaddr(std::string &buf)
{
    getSystemMac(buf);
    // In these two cases the WAN uses the system MAC unchanged.
    if (getRouterBrand() == 48409 || nvram_match("wan_proto", "disabled"))
        return;
    MAC_ADD(buf);
    // With et1macaddr set, the result so far is dropped and MAC_ADD runs once on that address.
    // Without it, MAC_ADD runs a second time on the system MAC.
    if (nvram_matchi("port_swap", 1)) {
        if (!nvram_match("et1macaddr", ""))
            buf = nvram_safe_get("et1macaddr");
        MAC_ADD(buf);
    }
}

// Not interchangeable with compute_wan_hwaddr: without port_swap the system MAC stays as it is, a
// set et1macaddr is taken unaltered, and neither brand nor wan_proto matters.
void wan_duid_mac(std::string &buf)
{
    getSystemMac(buf);
    if (nvram_matchi("port_swap", 1)) {
        if (!nvram_match("et1macaddr", ""))
            buf = nvram_safe_get("et1macaddr");
        else
            MAC_ADD(buf);
    }
}

static void set_lan_address(void)
{
    int bits;
    if (parse_netmask(nvram_safe_get("lan_netmask"), &bits) != 0)
        setting_log_bad("lan_netmask", nullptr); // the factory mask stands in
    ifconfig("br0", IFUP, get_lan_ipaddr(), get_lan_netmask());
}

// The wet and apstawet modes join the bridge directly, ap and infra go through
// configure_lan_member, and apsta and sta are only brought up. Any other mode leaves the interface
// as it was.
static void bring_up_wl0(void)
{
    led_control(6, 1);
    const char *mode = nvram_safe_get("wl0_mode");
    if (!std::strcmp(mode, "wet") || !std::strcmp(mode, "apstawet")) {
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
        std::string buf;
        const char *br = member_bridge("wl0", buf);
        if (br)
            br_add_interface(br, "wl0");
        led_control(6, 0);
    } else if (!std::strcmp(mode, "ap")) {
        configure_lan_member("wl0");
    } else if (!std::strcmp(mode, "apsta") || !std::strcmp(mode, "sta")) {
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
    } else if (!std::strcmp(mode, "infra")) {
        eval_va("wl", "-i", "wl0", "infra", "0", nullptr);
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
        // "wl0" is instance 0 of the older driver.
        eval_va("wl", "-i", "wl0", "ssid", nvram_safe_get("wl0_ssid"), nullptr);
        configure_lan_member("wl0");
    }
}

// Returns 0 on the early exit too, so a caller cannot tell it from a full start.
int start_lan(void)
{
    // With these three at 0, frames that only cross a bridge bypass arptables, ip6tables and
    // iptables.
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
    writeprocsysnet("ipv4/neigh/default/gc_interval", nvram_default_get("net.ipv4.neigh.default.gc_interval", "120"));

    // Copies taken before the settings are overwritten, to tell below whether anything changed.
    const std::string old_lan = std::string(nvram_safe_get("lan_ifname")).substr(0, 63);
    const std::string old_wan = std::string(nvram_safe_get("wan_ifname")).substr(0, 63);
    const std::string old_members = std::string(nvram_safe_get("lan_ifnames")).substr(0, 511);
    // Without the rights for a raw socket the interface requests below fail
    // too: stop before any setting or interface is touched.
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0)
        return 0;

    const std::string lan_ifname = "br0";
    std::string members, wan_default;
    // The member lists include the default WAN port, and the loop below skips whichever one is the
    // WAN. With "vlan1 vlan2 ra0 ba0" and WAN vlan2, vlan1 joins the LAN; with the WAN disabled
    // the name is empty and vlan2 joins as well.
    switch (getRouterBrand()) {
    case 26907:
    case 32784:
    case 46362:
        members = "eth2 ra0 ba0";
        wan_default = "eth2";
        break;
    default:
        members = "vlan1 vlan2 ra0 ba0";
        wan_default = "vlan2";
        break;
    }
    const char *sta = getSTA();
    std::string wan_ifname;
    if (sta || getWET() || nvram_match("wan_proto", "disabled"))
        wan_ifname = "";
    else if (!nvram_match("wan_ifname2", "") && lan_check_ifname(nvram_safe_get("wan_ifname2"), "wan_ifname2"))
        wan_ifname = nvram_safe_get("wan_ifname2");
    else
        wan_ifname = wan_default;
    nvram_set("wan_ifnames", wan_ifname.c_str());

    if (nvram_match("et0macaddr", "")) {
        std::string mac;
        if (get_hwaddr("eth2", mac))
            nvram_set("et0macaddr", mac.c_str());
    }
    // A restart with the same names skips the commit.
    if (old_lan != lan_ifname || old_wan != wan_ifname || old_members != members) {
        nvram_set("lan_ifname", lan_ifname.c_str());
        nvram_set("wan_ifname", wan_ifname.c_str());
        nvram_set("lan_ifnames", members.c_str());
        nvram_async_commit();
    }

    // Radios.
    if (sta && !wan_ifname.empty())
        ifconfig(wan_ifname.c_str(), IFUP, "0.0.0.0", nullptr);
    const std::string wdev = std::string(get_wdev()).substr(0, 8);
    deconfigure_wifi();
    ifconfig(wdev.c_str(), 0, nullptr, nullptr);
    if (sta) {
        std::string mac;
        compute_wan_hwaddr(mac);
        nvram_set("wan_hwaddr", mac.c_str());
    }
    ifconfig(wdev.c_str(), IFUP, nullptr, nullptr);

    // The bridge.
    ifconfig("br0", 0, nullptr, nullptr);
    // Linux refuses to delete a bridge that is up, hence the step before. The new bridge has no
    // ports or options, so everything below must set them again.
    br_del_bridge("br0");
    br_add_bridge("br0");
    // Spanning tree on unless configured "Off"; the configured state follows.
    if (getBridgeSTP("br0") != "0")
        br_set_stp_state("br0", 1);
    set_promisc("br0", 1);
    // The times of a bridges entry for br0, bounded as every bridge set-up
    // reads them (start_bridging logs a bad one).
    int age = 20, delay = 15;
    // A maximum age of 50 is outside 6 to 40, so 20 stays.
    parse_intr(getBridgeMaxAge("br0").c_str(), 6, 40, &age);
    parse_intr(getBridgeForwardDelay("br0").c_str(), 2, 30, &delay);
    br_set_stp_state("br0", getBridgeSTP("br0") == "1");
    br_set_bridge_max_age("br0", age);
    br_set_bridge_forward_delay("br0", delay);

    std::string word;
    foreach (word, members.c_str(), next) {
        if (!lan_check_ifname(word.c_str(), "lan_ifnames"))
            continue;
        if (!ifexists(word.c_str()) || word == wan_ifname)
            continue;
        if (word == "wl0")
            bring_up_wl0();
        else
            configure_lan_member(word.c_str());
    }
    // The ports bridgesif gives the LAN bridge: a restart of the LAN made
    // the bridge afresh and would leave them out until the next boot.
    attach_bridgesif_ports("br0");
    ifconfig("br0", IFUP, nullptr, nullptr);
    set_promisc("br0", 1);
    ifconfig("eth0:0", 0, nullptr, nullptr);
    // The socket only proved the rights; no request here goes through it.
    close(s);

    // A cloned wireless address only counts when it is a real one.
    if (nvram_matchi("mac_clone_enable", 1) && mac_set(nvram_safe_get("def_whwaddr"))) {
        ifconfig("wifi0", 0, nullptr, nullptr);
        set_hwaddr("wifi0", nvram_safe_get("def_whwaddr"));
    }

    // Gives br0 its address before the services started next; it is set again once init_lan_hwaddr
    // has settled the MAC.
    set_lan_address();
    start_mactelnetd();
    configure_wifi();
    // Read again because configure_wifi has run since the first look.
    sta = getSTA();
    nvram_set("sta_ifname", sta ? sta : "");
    init_lan_hwaddr("br0");
    set_lan_address();
    log_eval_va("gratarp", "br0", nullptr);

    // The LAN's own default gateway, replaced by the one a DHCP lease on the
    // LAN gave. An unset gateway is no gateway, like "0.0.0.0".
    kroute gw, dgw;
    gw.dev = dgw.dev = "br0";
    bool has_gw = kaddr_parse(setting_ipv4("lan_gateway", "0.0.0.0"), gw.gateway) == 0 && gw.gateway.v4.s_addr;
    bool has_dgw = kaddr_parse(setting_ipv4("lan_dhcpgw", "0.0.0.0"), dgw.gateway) == 0 && dgw.gateway.v4.s_addr;
    if (has_gw)
        kroute_add(gw);
    if (has_dgw) {
        if (has_gw)
            kroute_del(gw);
        kroute_add(dgw);
    }
    ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
    route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");
    start_set_routes();
    br_set_stp_state("br0", getBridgeSTP("br0") == "1");
    init_hosts_file();
    return 0;
}

int stop_lan(void)
{
    const std::string lan = nvram_safe_get("lan_ifname");
    if (!lan_check_ifname(lan.c_str(), "lan_ifname"))
        return 0;
    ifconfig(lan.c_str(), 0, nullptr, nullptr);
    // A LAN that is a plain interface has no ports to release, so taking it down is enough.
    if (lan.compare(0, 2, "br") != 0)
        return 0;
    const std::string wan = nvram_safe_get("wan_ifname");
    std::string word;
    foreach (word, nvram_safe_get("lan_ifnames"), next) {
        if (!lan_check_ifname(word.c_str(), "lan_ifnames"))
            continue;
        // The WAN port can be listed among the members and must stay up when only the LAN stops.
        if (word == wan || !ifexists(word.c_str()))
            continue;
        ifconfig(word.c_str(), 0, nullptr, nullptr);
        br_del_interface(lan.c_str(), word.c_str());
    }
    br_del_bridge(lan.c_str());
    return 0;
}
