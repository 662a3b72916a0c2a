// The generic-netlink request layer against the kernel's own controller
// family (always present), and the nl80211 queries on a non-radio.
#include "unl.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <linux/genetlink.h>
#include <string>
#include <vector>

namespace {

// Sends requests to the kernel's generic-netlink controller and gathers the replies through
// callbacks. unl_request hands each reply to the handler together with the caller's pointer, which
// here must be a vector of strings that receives the family names; a reply without a name adds
// nothing. The handler's return value steers the wait, NL_OK to continue and NL_STOP to end it.
// unl_genl_init has to succeed before messages can be built.
int collect_names(struct nl_msg *msg, void *arg)
{
    auto *names = static_cast<std::vector<std::string> *>(arg);
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg));
    // Attribute types index this array directly, from 0 to CTRL_ATTR_MAX, hence the extra slot.
    struct nlattr *tb[CTRL_ATTR_MAX + 1];
    if (nla_parse(tb, CTRL_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) == 0 &&
        tb[CTRL_ATTR_FAMILY_NAME])
        names->push_back(nla_get_string(tb[CTRL_ATTR_FAMILY_NAME]));
    return NL_OK;
}

// Keeps the current reply before stopping, so a dump of many families leaves exactly one name.
int stop_at_first(struct nl_msg *msg, void *arg)
{
    collect_names(msg, arg);
    return NL_STOP;
}

TEST(Netlink, DumpSingleRequestAndErrors)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user cannot open netlink sockets of this family";
    struct unl unl;
    ASSERT_EQ(unl_genl_init(&unl, "nlctrl"), 0);
    EXPECT_EQ(unl.family_id, GENL_ID_CTRL);

    std::vector<std::string> names;
    // Passing true asks for a dump, so no family name is put into the message.
    ASSERT_EQ(unl_request(&unl, unl_genl_msg(&unl, CTRL_CMD_GETFAMILY, true), collect_names, &names), 0);
    EXPECT_GT(names.size(), 1u);
    EXPECT_NE(std::find(names.begin(), names.end(), "nlctrl"), names.end());

    // One object: one reply, then the acknowledgement ends the wait; the
    // same socket serves the next request.
    for (int round = 0; round < 2; round++) {
        // The handler appends, so without this the second round would compare two names with one.
        names.clear();
        struct nl_msg *msg = unl_genl_msg(&unl, CTRL_CMD_GETFAMILY, false);
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, "nlctrl"), 0);
        EXPECT_EQ(unl_request(&unl, msg, collect_names, &names), 0);
        EXPECT_EQ(names, std::vector<std::string>{"nlctrl"});
    }

    struct nl_msg *msg = unl_genl_msg(&unl, CTRL_CMD_GETFAMILY, false);
    ASSERT_EQ(nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, "no_such_family"), 0);
    // The kernel's refusal comes back as a negative errno value.
    EXPECT_EQ(unl_request(&unl, msg, collect_names, &names), -ENOENT);

    // A handler may end a dump early; the socket stays usable.
    names.clear();
    EXPECT_EQ(unl_request(&unl, unl_genl_msg(&unl, CTRL_CMD_GETFAMILY, true), stop_at_first, &names), 0);
    EXPECT_EQ(names.size(), 1u);
    names.clear();
    // Replies left over from the abandoned dump must not reach this request; exactly one name
    // proves it.
    msg = unl_genl_msg(&unl, CTRL_CMD_GETFAMILY, false);
    nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, "nlctrl");
    EXPECT_EQ(unl_request(&unl, msg, collect_names, &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"nlctrl"});

    // A second free has to be harmless, and a request on the freed object is refused.
    unl_free(&unl);
    unl_free(&unl);
    EXPECT_EQ(unl_request(&unl, nullptr, nullptr, nullptr), -EINVAL);

    struct unl none;
    EXPECT_LT(unl_genl_init(&none, "no_such_family"), 0);
    // After a failed init no message can be built, yet unl_free may still be called.
    EXPECT_EQ(unl_genl_msg(&none, 1, true), nullptr);
    unl_free(&none);
}

TEST(Netlink, WirelessQueriesOnANonRadio)
{
    // An existing device that is no radio and an absent one give the same -1.
    EXPECT_EQ(getassoclist("lo"), -1);
    EXPECT_EQ(getassoclist("nosuch0"), -1);
    EXPECT_EQ(getwifiinfo("lo", 1), 0);
    EXPECT_EQ(getwifiinfo("lo", 2), 0);
}

} // namespace
