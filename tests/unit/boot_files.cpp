// Run-time files of the post-init step and the credential applet.
#include <gtest/gtest.h>

#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "tavrel_build.h"
#include "utils.h"
#include "boot/temp_store.h"

static TempStore store;

TEST(RuntimeFiles, PasswdAndGroup)
{
    EXPECT_EQ(passwd_text("$6$abc$def"),
              "root:$6$abc$def:0:0:Root User,,,:/tmp/root:/bin/sh\n"
              "reboot:$6$abc$def:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
              "nobody:x:99:99:Nobody:/:/bin/false\n");
    EXPECT_EQ(group_text(), "root:x:0:\nnobody:x:99:\n");
}

TEST(RuntimeFiles, AStoredHashCannotAddUsers)
{
    std::string text = passwd_text("x:0:0::/:/bin/sh\nevil::0:0");
    EXPECT_EQ(text.find("evil"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.substr(0, 7), "root:!:");
}

TEST(RuntimeFiles, LoginPrompt)
{
    std::string text = loginprompt_text("Board X");
    EXPECT_EQ(text, std::string("TAVREL ") + TAVREL_VERSION + "-r" + TAVREL_REVISION + " " + TAVREL_VARIANT +
                        " " + TAVREL_MAKER + "\nRelease: " + TAVREL_BUILD_DATE + "\nBoard: Board X\n");
}

TEST(Passwords, Sha512WithRandomSaltAndOldMd5StillCompares)
{
    std::string a = zencrypt("secret"), b = zencrypt("secret");
    EXPECT_EQ(a.substr(0, 3), "$6$");
    EXPECT_NE(a, b);
    EXPECT_TRUE(zcheck("secret", a.c_str()));
    EXPECT_FALSE(zcheck("Secret", a.c_str()));
    EXPECT_TRUE(zcheck("admin", "$1$tavrel02$fxGvBeFbFDvFSKn87mQvk0"));
    EXPECT_FALSE(zcheck("admin", "admin"));
    EXPECT_FALSE(zcheck("", ""));
}

TEST(SetUserPasswd, BadUsageChangesNothing)
{
    nvram_set("http_username", "u");
    nvram_set("http_passwd", "p");
    struct {
        int argc;
        const char *argv[3];
    } cases[] = {
        {1, {"setuserpasswd", nullptr, nullptr}},
        {2, {"setuserpasswd", "admin", nullptr}},
        {3, {"setuserpasswd", "ad:min", "pw"}},
        {3, {"setuserpasswd", "admin", "pw\nroot::0:0::/:/bin/sh"}},
        {3, {"setuserpasswd", "admin", "p:w"}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(setuserpasswd_main(c.argc, const_cast<char **>(c.argv)), 22);
        EXPECT_STREQ(nvram_safe_get("http_username"), "u");
        EXPECT_STREQ(nvram_safe_get("http_passwd"), "p");
    }
}

std::string flash_mac_text(const unsigned char *bytes);

TEST(FlashMac, ErasedFlashGivesTheFallback)
{
    const unsigned char erased[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const unsigned char real[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xe5};
    EXPECT_EQ(flash_mac_text(erased), "00:11:22:33:44:55");
    EXPECT_EQ(flash_mac_text(real), "00:1A:2B:C3:D4:E5");
}
