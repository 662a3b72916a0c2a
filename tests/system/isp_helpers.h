// The ISP beside the router in the sandbox tests: a namespace "isp" behind
// the router's vlan2, and its DHCP server.
#pragma once
#include "sandbox.h"

#include <string>

namespace isp_test {

using sandbox::Sandbox;

// The ISP's end of vlan2, 10.77.0.1/24 on its eth0.
inline void isp_net(Sandbox &sb)
{
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0");
}

// dnsmasq as the ISP's DHCP server, under a name of its own: the router's
// DNS restarts stop every process named dnsmasq. options: the range, the
// lease options and whatever else the case scripts.
inline void isp_dhcpd(Sandbox &sb, const std::string &options)
{
    sb.sh("[ -e /usr/local/bin/isp-dhcpd ] || cp /usr/sbin/dnsmasq /usr/local/bin/isp-dhcpd");
    sb.spawn_in("isp", "exec isp-dhcpd --keep-in-foreground --port=0 --interface=eth0 --bind-interfaces --user=root "
                       "--group=root " +
                           options);
}

// The common answer: a pool of 10.77.0.100-150 for 120 s, the ISP as router.
inline const char ISP_POOL[] = "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,120 "
                               "--dhcp-option=option:router,10.77.0.1 --dhcp-leasefile=/tmp/isp.leases";

} // namespace isp_test
