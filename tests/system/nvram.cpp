// The settings store as installed on the router: the nvram command at its
// default locations, the system log for a damaged image, a reboot.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What a reboot does to the store: the live part under /tmp is gone, and
// boot removes the lock files.
void reboot(Sandbox &sb) { sb.sh("rm -rf /tmp/nvram; rm -f /etc/nvram/.lock"); }
} // namespace

TEST(NvramCommand, InstalledSharedAndPersistentAtTheDefaultPlaces)
{
    Sandbox sb;
    EXPECT_TRUE(has(sb.sh("command -v nvram"), "sbin/nvram"));
    std::string tricky = "two\nlines, \"quotes\", a=b and Grüße 世界";
    auto r = sb.exec({"nvram", "set", "wan_hostname=" + tricky});
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.exec({"nvram", "get", "wan_hostname"}).out, tricky + "\n");
    EXPECT_EQ(sb.sh("stat -c %a /tmp/nvram /tmp/nvram/store"), "700\n600\n");

    r = sb.run("nvram show");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "wan_hostname=" + tricky + "\n");
    EXPECT_TRUE(has(r.err, "(1 settings)")) << r.err;

    reboot(sb);
    EXPECT_EQ(sb.nvram_get("wan_hostname"), ""); // never committed
    sb.exec({"nvram", "set", "wan_hostname=" + tricky});
    r = sb.run("nvram commit");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.sh("stat -c %a /etc/nvram /etc/nvram/image.0"), "700\n600\n");
    reboot(sb);
    EXPECT_EQ(sb.exec({"nvram", "get", "wan_hostname"}).out, tricky + "\n");

    r = sb.run("nvram set 'bad key=1'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nvram: invalid key \"bad key\"\n");
}

TEST(NvramCommand, DamagedImageIsLoggedAndTheStoreStillWorks)
{
    Sandbox sb;
    sb.nvram_set("gen", "1");
    sb.sh("nvram commit");
    sb.nvram_set("gen", "2");
    sb.sh("nvram commit"); // image.1 is the newest

    struct Case {
        const char *what, *damage, *log;
    } cases[] = {
        {"flipped byte", "printf 'X' | dd of=/etc/nvram/image.1 bs=1 seek=40 conv=notrunc 2>/dev/null",
         "image /etc/nvram/image.1 is corrupt (checksum mismatch), ignored"},
        {"truncated", "truncate -s 35 /etc/nvram/image.1", "image /etc/nvram/image.1 is corrupt (truncated), ignored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sb.sh("cp /etc/nvram/image.1 /tmp/good.1");
        sb.sh(c.damage);
        reboot(sb);
        EXPECT_EQ(sb.nvram_get("gen"), "1"); // the previous good image
        std::string log = sb.syslog();
        EXPECT_TRUE(has(log, c.log)) << log;
        EXPECT_TRUE(has(log, "nvram[")) << log; // under its own tag
        EXPECT_TRUE(has(log, "loaded image.0 (sequence 1) instead")) << log;
        sb.nvram_set("more", "x");
        EXPECT_EQ(sb.nvram_get("more"), "x");
        sb.sh("cp /tmp/good.1 /etc/nvram/image.1");
    }
    // Both bad: an empty store, said so once.
    sb.sh("echo junk > /etc/nvram/image.0; echo junk > /etc/nvram/image.1");
    reboot(sb);
    auto r = sb.run("nvram show");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "size: 0 bytes")) << r.err;
    sb.run("nvram get gen");
    std::string log = sb.syslog();
    size_t first = log.find("no valid image in /etc/nvram, starting with an empty store");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("no valid image", first + 1), std::string::npos) << log;
    sb.nvram_set("gen", "3");
    EXPECT_TRUE(sb.run("nvram commit").ok());
    reboot(sb);
    EXPECT_EQ(sb.nvram_get("gen"), "3");
}

// The persistent directory full: a commit, in the foreground or in the
// background, says that it failed (the command on standard error, every
// commit in the log), leaves no half image behind, and a reboot loads the
// last image that was committed.
TEST(NvramCommand, ACommitOnAFullDiskFailsAndKeepsTheLastImage)
{
    Sandbox sb;
    sb.sh("mkdir -p /etc/nvram && mount -t tmpfs -o size=64k,mode=0700 tmpfs /etc/nvram");
    sb.nvram_set("gen", "1");
    sb.sh("nvram commit");
    sb.exec({"nvram", "set", "big=" + std::string(40000, 'x')});
    ASSERT_TRUE(sb.run("nvram commit").ok()); // image.1 takes most of the room
    std::string images = sb.sh("md5sum /etc/nvram/image.0 /etc/nvram/image.1");

    sb.exec({"nvram", "set", "gen=2"});
    sb.exec({"nvram", "set", "more=" + std::string(40000, 'y')});
    auto r = sb.run("nvram commit");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nvram: commit failed: No space left on device\n");
    const char *line = "commit to /etc/nvram failed: No space left on device; the previous image stays";
    EXPECT_TRUE(has(sb.syslog(), line)) << sb.syslog();
    // a commit in the background has no caller to tell: the log does
    EXPECT_TRUE(sb.run("service check_bootfails start").ok());
    EXPECT_TRUE(sb.wait_until(std::string("[ $(grep -c '") + line + "' /var/log/messages) = 2 ]", 10))
        << sb.syslog();

    EXPECT_EQ(sb.sh("ls -A /etc/nvram"), ".lock\nimage.0\nimage.1\n");
    EXPECT_EQ(sb.sh("md5sum /etc/nvram/image.0 /etc/nvram/image.1"), images);
    reboot(sb);
    EXPECT_EQ(sb.nvram_get("gen"), "1");
    EXPECT_EQ(sb.nvram_get("big"), std::string(40000, 'x'));
    EXPECT_EQ(sb.nvram_get("more"), "");
}
