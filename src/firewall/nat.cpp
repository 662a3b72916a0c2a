// The nat section of the rule buffer: remote management, one-to-one NAT,
// port forwards, UPnP mappings, DNS redirection, the DMZ host, source NAT and
// NAT loopback; the port triggers; address ranges as CIDR blocks.
#include "daemons.h"
#include "firewall.h"
#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Both macros read the current string at each use, so the pointer is valid only until log_accept
// or log_drop is next changed.
#define ACCEPT_T log_accept.c_str()
#define DROP_T log_drop.c_str()

// Accepting a forwarded connection only when it came through its DNAT rule:
// traffic a WAN neighbour routes straight to the internal address has no
// DNAT and matches none of these accepts.
#define VIA_DNAT "-m conntrack --ctstate DNAT "

// Choice list for the protocol field, ended by nullptr. iptables has no protocol called "both", so
// the rule writers below turn it into one tcp and one udp rule.
static const char *const protos[] = {"tcp", "udp", "both", nullptr};

// The result is in host byte order, so addresses can be compared and counted upwards as plain
// integers.
static bool parse_ip(const char *s, uint32_t &out)
{
    struct in_addr a;
    if (parse_ipv4(s, &a) < 0)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

// Writes the range as CIDR blocks, each followed by a space, ready to be walked with foreach. The
// output is cleared first, so a malformed address or a range running backwards leaves it empty,
// which the caller takes as failure. Last octets 10 to 13 give two blocks, 10/31 and 12/31.
void range_to_cidr(const char *first, const char *last, std::string &out)
{
    out.clear();
    uint32_t lo, hi;
    if (!parse_ip(first, lo) || !parse_ip(last, hi) || lo > hi)
        return;
    // The smallest cover is unique: take, from the low end, the largest
    // aligned block that stays inside the range.
    uint64_t cur = lo, end = hi;
    while (cur <= end) {
        int bits = 32;
        while (bits > 0) {
            // This is the size of the next larger block, not of the one already accepted: at bits
            // 32 it is 2 addresses, at bits 31 it is 4. Starting at last octet 10 with the end at
            // 13, size 2 fits, but size 4 fails because 10 & 3 is 2, so the prefix stays at 31.
            uint64_t size = 1ull << (33 - bits);
            if ((cur & (size - 1)) != 0 || cur + size - 1 > end)
                break;
            bits--;
        }
        uint32_t a = (uint32_t)cur;
        strcatf(out, "%u.%u.%u.%u/%d ", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, bits);
        // Steps over exactly the block just written, so blocks neither overlap nor leave a gap.
        // After 10/31 the next start is 12.
        cur += 1ull << (32 - bits);
    }
}

// Last address of the remote_ip range: its second word is the last octet or
// a full address; "" when it is neither.
static std::string remote_last(const char *first, const char *second)
{
    // The full address is tried first; only then is the word read as an octet from 0 to 255. The
    // empty result makes range_to_cidr fail in turn, so the caller needs no check of its own.
    if (parse_ipv4(second, nullptr) == 0)
        return second;
    if (parse_ipv4(first, nullptr) < 0 || parse_uint(second, 0, 255, nullptr) < 0)
        return "";
    return get_complete_ip(first, second);
}

// When this holds, traffic can also arrive on the WAN interface for an address other than wanaddr.
// The forwards then add a second DNAT that matches by interface, and nat_postrouting_rules adds a
// source NAT for that path.
static bool dual_access(void)
{
    return nvram_match("wan_proto", "pppoe_dual") ||
           ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) && nvram_matchi("wan_dualaccess", 1));
}

// An allowed source: an address or a network in CIDR form.
static bool valid_source(const char *s)
{
    return parse_cidr4(s, 1, nullptr, nullptr) == 0 && parse_word(s) == 0;
}

// A forward, the DMZ host or a UPnP mapping aimed at the router's own LAN
// address would land in INPUT, where the remote management accepts admit
// whatever came through a DNAT to that address: from any source, past the
// allowed range of remote_ip. Only a port forward with its own filter rule
// for the router (forward_spec) may name it.
static bool is_router(const fw_context &c, const std::string &addr)
{
    // Without the empty check, an unset LAN address would equal an empty addr and be reported as
    // the router.
    return !c.lanaddr.empty() && addr == c.lanaddr;
}

// A host number that completes the LAN prefix: 1 to 254 without a leading
// 0, which iptables reads as octal in a match and refuses in a DNAT target,
// taking the whole rule set down with it.
static bool lan_host(const fw_context &c, const char *num, std::string &out)
{
    // On failure out is left untouched; forward_port_rules relies on this and tests its string for
    // being empty instead of using the return value. A prefix beginning with 'x' cannot form an
    // address and is refused.
    if (c.lanprefix[0] == 'x' || num[0] == '0' || parse_uint(num, 1, 254, nullptr) < 0)
        return false;
    out = c.lanprefix + num;
    return true;
}

// ---- DNS redirection ---------------------------------------------------------------

void dns_redirect_rules(const fw_context &c, const char *skip)
{
    // The skip argument names one interface to leave out and may be null; nat_prerouting_rules
    // passes the WAN interface. The LAN has its own switches and is handled first, the other
    // interfaces follow from the list.
    const char *L = c.lanif.c_str();
    const char *lan = c.lanaddr.c_str();
    if (nvram_matchi("dnsmasq_enable", 1) && !c.lanaddr.empty()) {
        if (nvram_matchi("dns_redirectdot", 1)) {
            // The target names port 53 because a DNAT without a port keeps the original one, here
            // 853. The port 53 rules below can leave it out for the same reason.
            ipt_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53", L, lan);
            ipt_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53", L, lan);
        }
        if (nvram_matchi("dns_redirect", 1)) {
            ipt_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", L, lan);
            ipt_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", L, lan);
        }
    }
    std::string word;
    foreach (word, c.iflist.c_str(), next) {
        const char *n = word.c_str();
        // The LAN interface is passed over because its rules were decided above. Names are checked
        // since they go straight into the rule text.
        if (word.size() > 255 || (skip && !strcmp(n, skip)) || word == c.lanif || !fw_valid_ifname(n))
            continue;
        if (!nvram_nmatch("1", "%s_dns_redirect", n))
            continue;
        const char *t = nvram_nget("%s_dns_ipaddr", n);
        if (!*t || parse_ipv4(t, nullptr) < 0 || !strcmp(t, "0.0.0.0"))
            t = lan;
        // The fallback is itself empty when the LAN has no address, and a DNAT rule without a
        // target would be invalid.
        if (!*t)
            continue;
        ipt_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", n, t);
        ipt_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", n, t);
    }
}

// ---- One-to-one NAT ------------------------------------------------------------------

void forward_ip_rules(const fw_context &c, int postrouting)
{
    // Runs twice over the same setting. With postrouting 0 it writes the inbound half: address
    // alias, DNAT and filter rule. With postrouting 1 it writes only the source NAT for
    // connections the internal host opens itself.
    const char *W = c.wanif.c_str();
    if (c.wanif.empty())
        return;
    static const entry_field fields[] = {{FT_TEXT}, {FT_TEXT}, {FT_IPV4}, {FT_IPV4}};
    int n = 0;
    // reported once, by the PREROUTING pass
    auto entries = postrouting ? std::vector<std::vector<entry_value>>() : setting_entries("forward_ip", "><:,", fields, 4);
    // The second pass parses the entries again without logging, so a bad entry is not reported
    // twice.
    if (postrouting) {
        std::string entry;
        foreach (entry, nvram_safe_get("forward_ip"), next) {
            std::vector<entry_value> v;
            if (entry.size() <= 255 && parse_entry(entry.c_str(), "><:,", fields, 4, v) == 0)
                entries.push_back(v);
        }
    }
    for (const auto &v : entries) {
        // The index advances before the enabled and router checks, so it reflects the position in
        // the parsed list. If the first entry is off, the second still gets the alias suffix ":1".
        int idx = n++;
        const char *pub = v[2].text.c_str(), *in = v[3].text.c_str();
        bool enabled = v[1].text != "off";
        if (is_router(c, v[3].text)) {
            if (!postrouting)
                fw_log_bad("forward_ip", (v[0].text + ":" + v[1].text + ":" + pub + ":" + in).c_str());
            // Both passes drop the entry, but only the first one logs it.
            continue;
        }
        if (enabled) {
            if (postrouting) {
                ipt_postrouting("-o %s -s %s -j SNAT --to-source %s", W, in, pub);
            } else {
                char alias[64];
                snprintf(alias, sizeof(alias), "%s:%d", W, idx);
                if (fw_valid_ifname(alias)) {
                    fw_action_add(FWA_IFCONFIG, {alias, pub, "255.255.255.255"});
                    fwbuf.aliases.push_back(fw_alias{alias, pub});
                }
                ipt_prerouting("-i %s -d %s -j DNAT --to-destination %s", W, pub, in);
                // The filter table sees the packet after DNAT, so the rule matches the internal
                // address, not the public one.
                deferred_filter_addf("-A FORWARD -i %s -d %s " VIA_DNAT "-j %s\n", W, in, ACCEPT_T);
            }
        } else if (!postrouting) {
            // A disabled entry has no DNAT rule, so this match must not ask for the DNAT state, or
            // it would never hit.
            deferred_filter_addf("-A FORWARD -i %s -d %s -j %s\n", W, in, "tarpit");
        }
    }
}

// ---- Port forwards ----------------------------------------------------------------------

void port_forward_rule(const fw_context &c, const char *proto, const char *src, const char *ext_port,
                       const char *int_addr, const char *int_port, int disabled)
{
    // Writes the rules for one forward and one protocol, "tcp" or "udp"; the caller splits "both".
    // An enabled forward gets a DNAT plus an accept, a disabled one only the closing filter rule.
    // With external port 8080 and internal port 80, the DNAT matches 8080 and the filter rule
    // matches 80, because filtering comes after the translation.
    const char *W = c.wanif.c_str();
    const char *A = c.wanaddr.c_str();
    const char *target = disabled ? "tarpit" : ACCEPT_T;
    const char *via = disabled ? "" : VIA_DNAT;
    // Traffic for the router itself passes INPUT, not FORWARD, so the address decides the chain.
    // The INPUT rule is inserted at the head, the FORWARD rule appended.
    bool to_router = c.lanaddr == int_addr;
    // A null or an empty source both mean that any source is allowed.
    if (src && *src) {
        if (!disabled) {
            ipt_prerouting("-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination %s:%s", proto, proto, src, A,
                           ext_port, int_addr, int_port);
            // the allowed source holds on the second path in too
            if (dual_access())
                ipt_prerouting("-i %s -p %s -m %s -s %s --dport %s -j DNAT --to-destination %s:%s", W, proto, proto,
                               src, ext_port, int_addr, int_port);
        }
        // The closing line of a disabled forward keeps to the WAN: a source
        // that also covers the LAN (0.0.0.0/0) would shut the LAN out of the
        // router's port or the host's, ahead of everything else in INPUT.
        if (disabled)
            deferred_filter_addf(to_router ? "-I INPUT -i %s -p %s -m %s -s %s -d %s --dport %s -j %s\n"
                                           : "-A FORWARD -i %s -p %s -m %s -s %s -d %s --dport %s -j %s\n",
                                 W, proto, proto, src, int_addr, int_port, target);
        else
            deferred_filter_addf(to_router ? "-I INPUT -p %s -m %s -s %s -d %s --dport %s %s-j %s\n"
                                           : "-A FORWARD -p %s -m %s -s %s -d %s --dport %s %s-j %s\n",
                                 proto, proto, src, int_addr, int_port, via, target);
    } else {
        // Without a source restriction the filter rule is tied to the WAN interface, whether the
        // forward is enabled or not.
        if (!disabled) {
            ipt_prerouting("-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s", proto, proto, A, ext_port,
                           int_addr, int_port);
            // The second DNAT leaves out the destination address and matches the WAN interface
            // instead, since packets on that path need not carry wanaddr.
            if (dual_access())
                ipt_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s", W, proto, proto,
                               ext_port, int_addr, int_port);
        }
        deferred_filter_addf(to_router ? "-I INPUT -i %s -p %s -m %s -d %s --dport %s %s-j %s\n"
                                       : "-A FORWARD -i %s -p %s -m %s -d %s --dport %s %s-j %s\n",
                             W, proto, proto, int_addr, int_port, via, target);
    }
}

static void forward_spec_rules(const fw_context &c)
{
    // The fields in order are name, on/off, protocol, external port, internal address, internal
    // port and allowed source. The source may be empty; the others are indexed directly once
    // parsing succeeds.
    static const entry_field fields[] = {{FT_TEXT}, {FT_TEXT}, {FT_CHOICE, 0, 0, false, protos}, {FT_PORT},
                                         {FT_IPV4}, {FT_PORT}, {FT_TEXT, 0, 0, true}};
    std::string entry;
    foreach (entry, nvram_safe_get("forward_spec"), next) {
        std::vector<entry_value> v;
        // The order matters: v[6] may be read only after parse_entry has succeeded.
        if (entry.size() > 255 || parse_entry(entry.c_str(), "><:,", fields, 7, v) < 0 ||
            (!v[6].text.empty() && !valid_source(v[6].text.c_str()))) {
            fw_log_bad("forward_spec", entry.c_str());
            continue;
        }
        const char *proto = v[2].text.c_str(), *src = v[6].text.c_str();
        int disabled = v[1].text == "off";
        // These are two independent tests, not an else chain, so "both" passes through each and
        // yields two sets of rules.
        if (!strcmp(proto, "tcp") || !strcmp(proto, "both"))
            port_forward_rule(c, "tcp", src, v[3].text.c_str(), v[4].text.c_str(), v[5].text.c_str(), disabled);
        if (!strcmp(proto, "udp") || !strcmp(proto, "both"))
            port_forward_rule(c, "udp", src, v[3].text.c_str(), v[4].text.c_str(), v[5].text.c_str(), disabled);
    }
}

// Forwards a range of ports to one host. The DNAT target carries no port, so each connection keeps
// the port it came in on and the filter rule can use the same range as the DNAT rule.
static void forward_port_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    const char *A = c.wanaddr.c_str();
    static const entry_field fields[] = {{FT_TEXT}, {FT_TEXT}, {FT_CHOICE, 0, 0, false, protos},
                                         {FT_PORT},  {FT_PORT}, {FT_WORD}};
    std::string entry;
    // dmz_ipaddr may be stored as a host number or compared as a full address, so both spellings
    // are prepared for the test below.
    std::string dmzaddr = c.lanprefix + nvram_safe_get("dmz_ipaddr");
    foreach (entry, nvram_safe_get("forward_port"), next) {
        std::vector<entry_value> v;
        std::string D;
        // D is filled in only when the entry parses, its ports are in ascending order and its
        // destination is usable. Every failure leaves D empty and ends in the one log call below.
        if (entry.size() <= 255 && parse_entry(entry.c_str(), "><:,", fields, 6, v) == 0 && v[3].num <= v[4].num) {
            const char *dest = v[5].text.c_str();
            // The destination is either a full address or a host number: with a LAN prefix ending
            // in "1.", the word "20" becomes a host ending in "1.20".
            if (parse_ipv4(dest, nullptr) == 0)
                D = dest;
            else
                lan_host(c, dest, D);
        }
        if (D.empty() || is_router(c, D)) {
            fw_log_bad("forward_port", entry.c_str());
            continue;
        }
        const char *proto = v[2].text.c_str();
        const char *first = v[3].text.c_str(), *last = v[4].text.c_str();
        const char *d = D.c_str();
        bool on = v[1].text != "off";
        // a disabled forward to the DMZ host must not shut the DMZ host out
        bool dmz_host = c.dmz && (D == nvram_safe_get("dmz_ipaddr") || D == dmzaddr);
        if (!strcmp(proto, "tcp") || !strcmp(proto, "both")) {
            if (on) {
                // A range such as 5000:5010 sends port 5003 to port 5003 of the host.
                ipt_prerouting("-p tcp -d %s --dport %s:%s -j DNAT --to-destination %s", A, first, last, d);
                if (dual_access())
                    ipt_prerouting("-i %s -p tcp --dport %s:%s -j DNAT --to-destination %s", W, first, last, d);
                deferred_filter_addf("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s " VIA_DNAT "-j %s\n", W, d,
                                     first, last, ACCEPT_T);
            } else if (!dmz_host) {
                deferred_filter_addf("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s -j %s\n", W, d, first, last,
                                     DROP_T);
            }
        }
        if (!strcmp(proto, "udp") || !strcmp(proto, "both")) {
            if (on) {
                ipt_prerouting("-p udp -d %s --dport %s:%s -j DNAT --to-destination %s", A, first, last, d);
                if (dual_access())
                    ipt_prerouting("-i %s -p udp -m udp --dport %s:%s -j DNAT --to-destination %s", W, first, last, d);
                deferred_filter_addf("-A FORWARD -i %s -p udp -m udp -d %s --dport %s:%s " VIA_DNAT "-j %s\n", W, d,
                                     first, last, ACCEPT_T);
            } else if (!dmz_host) {
                deferred_filter_addf("-A FORWARD -i %s  -p udp -m udp -d %s --dport %s:%s -j %s\n", W, d, first, last,
                                     DROP_T);
            }
        }
    }
}

// "ext[-ext2]>addr:int[-int2]{:|,}proto{:|,}on|off[{:|,}...]"
static bool parse_upnp(const char *v, std::string &ext, std::string &addr, std::string &in, std::string &proto,
                       std::string &state)
{
    // Splits one mapping at its separators without checking the values; upnp_rules does that.
    // "8080-8080>ADDR:80-80,tcp,on" gives ext "8080", in "80", proto "tcp" and state "on", with
    // ADDR copied as it stands.
    const char *gt = strchr(v, '>');
    if (!gt)
        return false;
    ext.assign(v, gt - v);
    const char *p = gt + 1;
    const char *colon = strchr(p, ':');
    if (!colon)
        return false;
    addr.assign(p, colon - p);
    p = colon + 1;
    size_t n = strcspn(p, ":,");
    // A separator must follow the internal port and the protocol. The state may end the string,
    // and it may even be empty, which upnp_rules treats as on.
    if (!p[n])
        return false;
    in.assign(p, n);
    p += n + 1;
    n = strcspn(p, ":,");
    if (!p[n])
        return false;
    proto.assign(p, n);
    p += n + 1;
    n = strcspn(p, ":,");
    state.assign(p, n);
    // Only the first port of a range is kept, so that the caller's parse_port gets a single
    // number.
    size_t dash = ext.find('-');
    if (dash != std::string::npos)
        ext.resize(dash);
    dash = in.find('-');
    if (dash != std::string::npos)
        in.resize(dash);
    return true;
}

// Reads the numbered settings forward_port0 to forward_port49, which are separate from the
// forward_port list. DNAT rules go through ipt_upnp and filter rules into the upnp chain, so these
// mappings stay apart from the configured forwards.
static void upnp_rules(const fw_context &c)
{
    const char *ifn = c.wanif.empty() ? "br0" : c.wanif.c_str();
    const char *A = c.wanaddr.c_str();
    const char *P = c.lanprefix.c_str();
    for (int i = 0; i < 50; i++) {
        char key[32];
        snprintf(key, sizeof(key), "forward_port%d", i);
        std::string v = nvram_safe_get(key);
        if (v.empty())
            continue;
        if (v.size() > 1000)
            v.resize(1000);
        std::string ext, addr, in, proto, state;
        if (!parse_upnp(v.c_str(), ext, addr, in, proto, state))
            continue;
        // Only this octet of the mapping's address is used. The rules below put it behind the LAN
        // prefix, so a mapping can point only at a host within that prefix.
        int octet = get_single_ip(addr.c_str(), 3);
        // Octets 0 and 255 are skipped without a log entry, unlike the malformed values tested
        // next.
        if (octet == 0 || octet == 255)
            continue;
        if (octet < 0 || parse_port(ext.c_str(), nullptr) < 0 || parse_port(in.c_str(), nullptr) < 0 || !fw_is_proto(proto.c_str()) ||
            c.lanprefix[0] == 'x' || is_router(c, c.lanprefix + std::to_string(octet))) {
            fw_log_bad(key, v.c_str());
            continue;
        }
        bool on = state != "off";
        if (proto == "tcp" || proto == "both") {
            if (on)
                ipt_upnp("-i %s -p tcp -d %s --dport %s -j DNAT --to-destination %s%d:%s", ifn, A, ext.c_str(), P, octet,
                         in.c_str());
            // The filter rule is written for a disabled mapping too. It then closes the port and
            // omits the DNAT state match, because no DNAT rule was written.
            deferred_filter_addf("-A upnp -i %s -p tcp -m tcp -d %s%d --dport %s %s-j %s\n", ifn, P, octet, in.c_str(),
                                 on ? VIA_DNAT : "", on ? ACCEPT_T : "tarpit");
        }
        if (proto == "udp" || proto == "both") {
            if (on)
                ipt_upnp("-i %s -p udp -d %s --dport %s -j DNAT --to-destination %s%d:%s", ifn, A, ext.c_str(), P, octet,
                         in.c_str());
            deferred_filter_addf("-A upnp -i %s -p udp -m udp -d %s%d --dport %s %s-j %s\n", ifn, P, octet, in.c_str(),
                                 on ? VIA_DNAT : "", on ? ACCEPT_T : DROP_T);
        }
    }
}

// ---- PREROUTING ---------------------------------------------------------------------------

void nat_prerouting_rules(const fw_context &c)
{
    // Rules are appended in order of precedence, since the first matching DNAT decides a
    // connection: DNS redirection, remote management, ping, the specific forwards, and last the
    // DMZ host, which takes whatever remains.
    const char *A = c.wanaddr.c_str();
    const char *lan = c.lanaddr.c_str();
    const char *any = nvram_get("remote_ip_any");
    if (!any)
        any = "1";
    const char *rip = nvram_get("remote_ip");
    if (!rip)
        rip = "0.0.0.0 0";
    bool unrestricted = !strcmp(any, "1") || !strncmp(rip, "0.0.0.0", 7);

    dns_redirect_rules(c, c.wanif.c_str());

    if (!c.lanaddr.empty() && !c.wanaddr.empty() && (c.remote_web || c.remote_ssh || c.remote_telnet)) {
        std::string blocks;
        if (!unrestricted) {
            char first[32] = "", second[32] = "";
            // The width of 31 leaves room for the terminator in the 32-byte buffers. Both words
            // are required, otherwise blocks stays empty.
            if (sscanf(rip, "%31s %31s", first, second) == 2)
                range_to_cidr(first, remote_last(first, second).c_str(), blocks);
            // With no blocks the loop over them below writes nothing, so a bad range gives no
            // remote management DNAT at all, not an open one.
            if (blocks.empty())
                fw_log_bad("remote_ip", rip);
        }
        std::string sshp = std::to_string(sshd_listen_port());
        struct svc {
            bool on;
            const char *wanport;
            std::string to;
        } svcs[] = {
            {c.remote_web, "http_wanport", std::string(lan) + ":" + std::to_string(c.web_lanport)},
            {c.remote_ssh, "sshd_wanport", std::string(lan) + ":" + sshp},
            {c.remote_telnet, "telnet_wanport", std::string(lan) + ":23"},
        };
        // The outside port comes from the setting and may differ from the inside one, which is
        // already part of the target. A service without a usable outside port is skipped.
        for (const svc &s : svcs) {
            if (!s.on)
                continue;
            const char *port = fw_get_port(s.wanport);
            if (!port)
                continue;
            if (unrestricted) {
                ipt_prerouting("-p tcp -d %s --dport %s -j DNAT --to-destination %s", A, port, s.to.c_str());
            } else {
                std::string blk;
                foreach (blk, blocks.c_str(), nx)
                    ipt_prerouting("-p tcp -s %s -d %s --dport %s -j DNAT --to-destination %s", blk.c_str(), A, port,
                                   s.to.c_str());
            }
        }
    }
    // This stands ahead of the DMZ rule, which matches every protocol, so a ping to the WAN
    // address is answered by the router and not by the DMZ host.
    if (!c.lanaddr.empty() && !c.wanaddr.empty())
        ipt_prerouting("-p icmp -d %s -j DNAT --to-destination %s", A, lan);

    // The functions called below queue their filter rules through deferred_filter_addf while the
    // nat section is being written. Clearing has to come before the first of them, or their rules
    // would be lost.
    fwbuf.deferred.clear();
    fwbuf.deferred_open = true;

    if (c.gateway) {
        fw_action_add(FWA_PROCNET, {"netfilter/nf_conntrack_helper",
                                    fw_sysctl_value("net.netfilter.nf_conntrack_helper", "1")});
        // One-to-one NAT comes before the port forwards, so a mapped public address goes to its
        // host whole.
        forward_ip_rules(c, 0);
        if (nvram_matchi("upnp_enable", 1))
            upnp_rules(c);
        forward_spec_rules(c);
        forward_port_rules(c);
        // The jump follows the configured forwards, so a UPnP mapping cannot take a port that one
        // of them already matches.
        ipt_prerouting("-j upnp");
        ipt_prerouting("-d %s -j TRIGGER --trigger-type dnat", A);
    }
    // The rule has no protocol or port and would hide any later DNAT for the WAN address, so it
    // must stay last.
    if (c.dmz) {
        std::string host;
        if (lan_host(c, nvram_safe_get("dmz_ipaddr"), host) && !is_router(c, host))
            ipt_prerouting("-d %s -j DNAT --to-destination %s", A, host.c_str());
        else
            fw_log_bad("dmz_ipaddr", nullptr);
    }
}

// ---- POSTROUTING ----------------------------------------------------------------------------

void nat_postrouting_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    const char *A = c.wanaddr.c_str();
    bool haveW = !c.wanif.empty();
    // Without gateway mode there is no general source NAT: tracking is switched off, at most one
    // rule for the WAN is written, and the rest of the function is skipped.
    if (!c.gateway) {
        fw_action_add(FWA_NOTRACK, {});
        if (haveW && c.wan_active && nvram_matchi("wl_br1_enable", 1))
            ipt_postrouting("-o %s -j SNAT --to-source %s", W, A);
        return;
    }
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        const char *tv = fw_get_ifname("tvnicfrom");
        const char *ta = fw_get_addr("tvnicaddr");
        if (tv && ta)
            ipt_postrouting("-o %s -j SNAT --to-source %s", tv, ta);
    }
    if (haveW && c.wan_active && nvram_invmatchi("br0_nat", 0)) {
        // The one-to-one source NAT must precede the rule for the whole LAN. The first match ends
        // the search, so in the other order mapped hosts would leave with the shared WAN address.
        forward_ip_rules(c, 1);
        if (!c.lanaddr.empty())
            ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", c.lanaddr.c_str(), c.lanbits, W, A);
        std::string entry, b0, b1, b5;
        foreach (entry, nvram_safe_get("static_route"), next) {
            if (entry.size() > 79) {
                fw_log_bad("static_route", entry.c_str());
                continue;
            }
            // Each field gets its own string, because all three pointers are still needed together
            // below.
            const char *net = getentrybyidx(b0, entry.c_str(), 0);
            const char *mask = getentrybyidx(b1, entry.c_str(), 1);
            const char *nat = getentrybyidx(b5, entry.c_str(), 5);
            // Routes that do not ask for NAT with a "1" in field 5 are left before validation, so
            // a bad address is logged only for a route that wants the rule.
            if (!net || !mask || !nat || strcmp(nat, "1"))
                continue;
            int bits;
            if (parse_ipv4(net, nullptr) < 0 || parse_netmask(mask, &bits) < 0) {
                fw_log_bad("static_route", entry.c_str());
                continue;
            }
            ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", net, bits, W, A);
        }
    }
    if (dual_access()) {
        const char *sta = getSTA();
        std::string own = sta ? sta : nvram_safe_get("wan_ifname");
        std::string addr = own.empty() ? "" : get_ipfrominterface(own.c_str());
        size_t slash = addr.find('/');
        // The interface address may carry a prefix length, which --to-source does not accept, so
        // everything from the slash on is cut off.
        if (slash != std::string::npos)
            addr.resize(slash);
        if (fw_valid_ifname(own.c_str()) && parse_ipv4(addr.c_str(), nullptr) == 0)
            ipt_postrouting("-o %s -j SNAT --to-source %s", own.c_str(), addr.c_str());
    }
    // routed interfaces with their own networks
    std::vector<std::string> natted;
    std::string word;
    foreach (word, c.iflist.c_str(), next) {
        const char *n = word.c_str();
        if (word.size() > 79 || word == c.wanif || word == c.lanif || fw_is_wanside(c, word) ||
            !fw_valid_ifname(n) || !is_routed_if(n))
            continue;
        char key[96];
        snprintf(key, sizeof(key), "%s_nat", n);
        // An interface without this setting counts as "1" and gets NAT.
        if (strcmp(nvram_default_get(key, "1"), "1"))
            continue;
        // The name is recorded before the address is checked and even without a WAN, because the
        // loopback loop below also has to set the loop switch for it.
        natted.push_back(word);
        const char *ip = nvram_nget("%s_ipaddr", n);
        const char *mask = nvram_nget("%s_netmask", n);
        int bits;
        if (haveW && parse_ipv4(ip, nullptr) == 0 && parse_netmask(mask, &bits) == 0)
            ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", ip, bits, W, A);
    }
    bool filter_off = nvram_match("filter", "off");
    bool open = nvram_matchi("block_loopback", 0) || filter_off;
    if (open)
        fw_action_add(FWA_INSMOD, {"xt_pkttype"});
    for (const std::string &ifn : natted) {
        const char *n = ifn.c_str();
        char key[96];
        snprintf(key, sizeof(key), "%s_bloop", n);
        // The interface's own setting wins; without one the global block_loopback applies.
        const char *bloop = nvram_default_get(key, nvram_safe_get("block_loopback"));
        bool ifopen = !strcmp(bloop, "0") || filter_off;
        const char *ip = nvram_nget("%s_ipaddr", n);
        const char *mask = nvram_nget("%s_netmask", n);
        int bits;
        if (ifopen && parse_ipv4(ip, nullptr) == 0 && parse_netmask(mask, &bits) == 0) {
            // The RETURN must come before the MASQUERADE so that broadcasts keep their original
            // source address.
            ipt_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", n);
            // Source and destination lie in the same network here. Without a new source the server
            // would answer the client directly, bypassing the router, and the client would not
            // recognise a reply from an address it never contacted.
            ipt_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", n, ip, bits, ip, bits);
        }
        // Written in both cases, so that closing loopback also resets a switch that an earlier run
        // had set to 1.
        fw_action_add(FWA_PROCNET, {"ipv4/conf/" + ifn + "/loop", ifopen ? "1" : "0"});
    }
    if (open && !c.lanaddr.empty()) {
        const char *L = c.lanif.c_str();
        ipt_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", L);
        ipt_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", L, c.lanaddr.c_str(), c.lanbits, c.lanaddr.c_str(),
                        c.lanbits);
    }
    fw_action_add(FWA_PROCNET, {"ipv4/conf/br0/loop", open ? "1" : "0"});
    // Counterpart of the FWA_NOTRACK action on the early return: each call of this function queues
    // exactly one of the two.
    fw_action_add(FWA_TRACK, {});
}

// ---- Port triggers ----------------------------------------------------------------------------

void port_trigger_rules(const char *list)
{
    // The fields are name, on/off, protocol, the outgoing port range that sets off the trigger,
    // and the port range it opens.
    static const entry_field fields[] = {{FT_TEXT}, {FT_TEXT}, {FT_CHOICE, 0, 0, false, protos},
                                         {FT_PORT}, {FT_PORT}, {FT_PORT}, {FT_PORT}};
    std::string entry;
    foreach (entry, list, next) {
        std::vector<entry_value> v;
        // Both ranges must ascend; equal ends are fine and mean a single port.
        if (entry.size() > 255 || parse_entry(entry.c_str(), "><:,", fields, 7, v) < 0 || v[3].num > v[4].num ||
            v[5].num > v[6].num) {
            fw_log_bad("port_trigger", entry.c_str());
            continue;
        }
        // Tested after validation, so a malformed entry is logged even when it is switched off.
        if (v[1].text == "off")
            continue;
        const char *p = v[2].text.c_str(), *f3 = v[3].text.c_str(), *f4 = v[4].text.c_str(),
                   *f5 = v[5].text.c_str(), *f6 = v[6].text.c_str();
        // Each of the two rules matches one protocol but relates to all of them, so outgoing tcp
        // alone also opens the related ports for udp. With 6000 to 6010 outgoing and 7000 to 7005
        // related, a packet to port 6004 opens 7000 to 7005.
        if (!strcmp(p, "both")) {
            for (const char *q : {"tcp", "udp"})
                ipt_append("trigger_out -p %s --dport %s:%s -j TRIGGER --trigger-type out --trigger-proto all "
                           "--trigger-match %s-%s --trigger-relate %s-%s",
                           q, f3, f4, f3, f4, f5, f6);
        } else {
            // The port match writes a range with a colon, the TRIGGER options with a dash, so the
            // same two numbers appear in both forms.
            ipt_append("trigger_out -p %s -m %s --dport %s:%s -j TRIGGER --trigger-type out --trigger-proto %s "
                       "--trigger-match %s-%s --trigger-relate %s-%s",
                       p, p, f3, f4, p, f3, f4, f5, f6);
        }
    }
}
