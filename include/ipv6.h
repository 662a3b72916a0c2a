// ipv6 routines shared across files
#pragma once
#include <string>

// The 6in4 tunnel "ip6tun" over the WAN interface name.
int ipv6_tunnel_setup(const char *name);
int ipv6_tunnel_teardown(const char *name);
