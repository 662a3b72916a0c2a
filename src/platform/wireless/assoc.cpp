// Link facts of a wireless interface from nl80211: associated peers,
// signal and noise.
#include "unl.h"
#include "utils.h"

#include <linux/nl80211.h>
#include <net/if.h>

namespace {

// Filled across the messages of one station dump: count grows with each peer, while signal keeps
// the first value reported. has_signal tells a missing signal from a real 0.
struct assoc_state {
    int count;
    int signal;
    bool has_signal;
};

// Runs once per station message. A message that can't be parsed is passed over with NL_OK, so the
// rest of the dump still arrives.
int on_station(struct nl_msg *msg, void *arg)
{
    auto *st = static_cast<assoc_state *>(arg);
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata((struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg)), 0),
                  genlmsg_attrlen((struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg)), 0), nullptr) < 0)
        return NL_OK;
    // Counted before the station details are looked at, so a peer without a signal value is still
    // a peer.
    st->count++;
    if (tb[NL80211_ATTR_STA_INFO]) {
        struct nlattr *si[NL80211_STA_INFO_MAX + 1];
        if (nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) == 0 &&
            si[NL80211_STA_INFO_SIGNAL] && !st->has_signal) {
            // The attribute is an unsigned byte holding a signed dBm value: 196 becomes -60.
            // Without the cast, weak signals would read as large positive numbers.
            st->signal = (int8_t)nla_get_u8(si[NL80211_STA_INFO_SIGNAL]);
            st->has_signal = true;
        }
    }
    return NL_OK;
}

struct noise_state {
    int noise;
    bool found;
};

// Survey data comes as one message per channel. Entries for other channels, or without a noise
// value, are skipped.
int on_survey(struct nl_msg *msg, void *arg)
{
    auto *st = static_cast<noise_state *>(arg);
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg));
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) < 0 ||
        !tb[NL80211_ATTR_SURVEY_INFO])
        return NL_OK;
    struct nlattr *sv[NL80211_SURVEY_INFO_MAX + 1];
    if (nla_parse_nested(sv, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0)
        return NL_OK;
    // The channel in use carries the noise floor of the link.
    if (sv[NL80211_SURVEY_INFO_IN_USE] && sv[NL80211_SURVEY_INFO_NOISE]) {
        st->noise = (int8_t)nla_get_u8(sv[NL80211_SURVEY_INFO_NOISE]);
        st->found = true;
        // The answer is found, so later messages need no parsing.
        return NL_STOP;
    }
    return NL_OK;
}

int dump(const char *ifname, int cmd, int (*handler)(struct nl_msg *, void *), void *arg)
{
    // if_nametoindex returns 0 for an unknown interface, so a bad name and a missing interface end
    // the same way.
    unsigned idx = valid_ifname(ifname) ? if_nametoindex(ifname) : 0;
    if (!idx)
        return -1;
    struct unl unl;
    if (unl_genl_init(&unl, "nl80211") < 0)
        return -1;
    struct nl_msg *msg = unl_genl_msg(&unl, cmd, true);
    int r = -1;
    if (msg && nla_put_u32(msg, NL80211_ATTR_IFINDEX, idx) == 0)
        r = unl_request(&unl, msg, handler, arg);
    else if (msg)
        nlmsg_free(msg);
    unl_free(&unl);
    return r < 0 ? -1 : 0;
}

} // namespace

// Returns -1 when the dump fails, so 0 really means that no peer is associated.
int getassoclist(const char *ifname)
{
    assoc_state st = {0, 0, false};
    if (dump(ifname, NL80211_CMD_GET_STATION, on_station, &st) < 0)
        return -1;
    return st.count;
}

// Selector 1 gives the signal of the first peer that reports one, selector 2 the noise of the
// channel in use, both in dBm. 0 stands for failure, no data or another selector.
int getwifiinfo(const char *ifname, int selector)
{
    if (selector == 1) {
        assoc_state st = {0, 0, false};
        if (dump(ifname, NL80211_CMD_GET_STATION, on_station, &st) < 0 || !st.has_signal)
            return 0;
        return st.signal;
    }
    if (selector == 2) {
        noise_state st = {0, false};
        if (dump(ifname, NL80211_CMD_GET_SURVEY, on_survey, &st) < 0 || !st.found)
            return 0;
        return st.noise;
    }
    return 0;
}
