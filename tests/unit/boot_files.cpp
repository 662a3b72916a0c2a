// Run-time files of the post-init step and the credential applet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "tavrel_build.h"
#include "utils.h"
#include "boot/temp_store.h"
#include "daemons.h"

// Checks the text of the user database and login prompt, the password hashing, the setuserpasswd
// applet and the MAC address text. The text builders are compared as plain strings. Applet runs
// that succeed go through the setuserpasswd helper inside with_private_tmp, since they write real
// files. The store is shared and not cleared between tests, so a test first sets, or has the
// applet set, the credentials it reads.
static TempStore store;

TEST(RuntimeFiles, PasswdAndGroup)
{
    // One hash serves both root and reboot, which differ only in the shell: logging in as reboot
    // with the same password runs /sbin/reboot.
    EXPECT_EQ(passwd_text("$6$abc$def"),
              "root:$6$abc$def:0:0:Root User,,,:/tmp/root:/bin/sh\n"
              "reboot:$6$abc$def:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
              "nobody:x:99:99:Nobody:/:/bin/false\n");
    EXPECT_EQ(group_text(), "root:x:0:\nnobody:x:99:\n");
}

TEST(RuntimeFiles, AStoredHashCannotAddUsers)
{
    // Copied as it stands, this value would end the root line at its newline and begin a line for
    // a user named evil. The field must become "!", which matches no password.
    std::string text = passwd_text("x:0:0::/:/bin/sh\nevil::0:0");
    EXPECT_EQ(text.find("evil"), std::string::npos);
    // One newline each for root, reboot and nobody, so an added line is noticed whatever it
    // contains.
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
    // Equal passwords must give different hashes, which shows that the salt changes per call;
    // zcheck still matches because the salt is part of the stored text.
    std::string a = zencrypt("secret"), b = zencrypt("secret");
    EXPECT_EQ(a.substr(0, 3), "$6$");
    EXPECT_NE(a, b);
    EXPECT_TRUE(zcheck("secret", a.c_str()));
    EXPECT_FALSE(zcheck("Secret", a.c_str()));
    EXPECT_TRUE(zcheck("admin", "$1$tavrel02$fxGvBeFbFDvFSKn87mQvk0"));
    // Stored plain text does not match even when it equals the password, and an empty stored value
    // does not accept an empty password.
    EXPECT_FALSE(zcheck("admin", "admin"));
    EXPECT_FALSE(zcheck("", ""));
}

TEST(SetUserPasswd, BadUsageAndEmptyPasswordChangeNothing)
{
    nvram_set("http_username", "u");
    nvram_set("http_passwd", "p");
    struct {
        int argc;
        const char *argv[3];
    } cases[] = {
        {1, {"setuserpasswd", nullptr, nullptr}},
        {2, {"setuserpasswd", "admin", nullptr}},
        {3, {"setuserpasswd", "admin", ""}},
    };
    for (auto &c : cases) {
        std::vector<std::string> copy;
        std::vector<char *> argv;
        for (int i = 0; i < c.argc; i++)
            copy.push_back(c.argv[i]);
        // Pointers are taken only after copy is full: a push_back may move the strings and leave
        // earlier pointers dangling.
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(setuserpasswd_main(c.argc, argv.data()), 22);
        EXPECT_STREQ(nvram_safe_get("http_username"), "u");
        EXPECT_STREQ(nvram_safe_get("http_passwd"), "p");
    }
}

// Runs the applet on writable copies of its arguments; returns them as the
// process list would show them afterwards.
static int setuserpasswd(std::vector<std::string> args, std::vector<std::string> *after = nullptr)
{
    // The name goes in before any pointer is taken, because the insert moves the other strings.
    args.insert(args.begin(), "setuserpasswd");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int r = setuserpasswd_main((int)args.size(), argv.data());
    // A std::string keeps its length when its bytes are overwritten, so a wiped argument equals ""
    // only when read again as a C string.
    if (after)
        for (auto &a : args)
            after->push_back(a.c_str()); // up to the first NUL
    return r;
}

// The applet rewrites the user database under /tmp and /var: a private
// /tmp and /var for each (the paths that start the remote shells are left
// to the sandbox tests).
TEST(SetUserPasswd, SeparatorsAreStoredHashedAndArgumentsWiped)
{
    with_private_tmp([] {
    std::vector<std::string> after;
    // Colon and newline separate fields and lines in /tmp/etc/passwd; they may occur in a password
    // because only its hash is written there.
    ASSERT_EQ(setuserpasswd({"ad:min", "pa:ss\nword"}, &after), 0);
    EXPECT_EQ(after, (std::vector<std::string>{"setuserpasswd", "", ""}));
    EXPECT_TRUE(zcheck("ad:min", nvram_safe_get("http_username")));
    EXPECT_TRUE(zcheck("pa:ss\nword", nvram_safe_get("http_passwd")));
    EXPECT_TRUE(is_crypt_hash(nvram_safe_get("http_passwd")));
    std::string passwd;
    read_file("/tmp/etc/passwd", passwd);
    EXPECT_EQ(passwd, passwd_text(nvram_safe_get("http_passwd")));
    }, {"/var"});
}

TEST(SetUserPasswd, PasswordFromStandardInput)
{
    with_private_tmp([] {
    FILE *in = tmpfile();
    fputs("from:stdin\n", in);
    // Without the rewind the applet would start reading at the end of the file.
    rewind(in);
    FILE *saved = stdin;
    stdin = in;
    int r = setuserpasswd({"admin", "-"});
    // stdin is put back before the assertion, because a failing ASSERT_EQ returns from the lambda
    // at once.
    stdin = saved;
    fclose(in);
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(zcheck("from:stdin", nvram_safe_get("http_passwd")));
    }, {"/var"});
}

// The factory password set again keeps its factory hash, so the remote
// shells stay held back.
TEST(SetUserPasswd, FactoryPasswordKeepsTheShellsBlocked)
{
    with_private_tmp([] {
    nvram_set("http_username", TAVREL_FACTORY_USER_HASH);
    nvram_set("http_passwd", TAVREL_FACTORY_PASSWD_HASH);
    nvram_unset("unblock");
    // A newly salted hash of "admin" would differ from the factory text, so the expectations below
    // hold only if the stored hash is kept.
    ASSERT_EQ(setuserpasswd({"root", "admin"}), 0);
    EXPECT_STREQ(nvram_safe_get("http_passwd"), TAVREL_FACTORY_PASSWD_HASH);
    EXPECT_STREQ(nvram_safe_get("http_username"), TAVREL_FACTORY_USER_HASH);
    EXPECT_TRUE(factory_credentials());
    EXPECT_STREQ(nvram_safe_get("unblock"), "");
    ASSERT_EQ(setuserpasswd({"bob", "admin"}), 0);
    EXPECT_TRUE(factory_credentials()); // the shells log in as root by password alone
    EXPECT_STREQ(nvram_safe_get("unblock"), "");
    }, {"/var"});
}

TEST(Passwords, OnlyCryptHashesStandInThePasswordField)
{
    // Accepted is $id$salt$hash, with an optional rounds part. "$6$abc$" fails for its empty hash,
    // "$$abc$def" for its empty id, and a colon or newline fails because it would split the passwd
    // line.
    struct {
        const char *text;
        int hash;
    } cases[] = {
        {"$1$tavrel02$fxGvBeFbFDvFSKn87mQvk0", 1}, {"$6$abc$def", 1}, {"$6$rounds=5000$salt$h", 1},
        {"", 0}, {"admin", 0}, {"$", 0}, {"$6$", 0}, {"$6$abc$", 0}, {"$$abc$def", 0},
        {"$6$a:b$c", 0}, {"$6$ab$c\nevil", 0}, {"!", 0}, {"*", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_crypt_hash(c.text), c.hash) << c.text;
    EXPECT_EQ(passwd_text("").substr(0, 7), "root:!:");
    EXPECT_EQ(passwd_text("admin").substr(0, 7), "root:!:");
}

std::string flash_mac_text(const unsigned char *bytes);

TEST(FlashMac, ErasedFlashGivesTheFallback)
{
    // Erased flash reads as all one bits, so six 0xff bytes mean that no address was stored. A
    // real address is printed as two upper-case digits per byte: 0x1a gives "1A".
    const unsigned char erased[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const unsigned char real[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xe5};
    EXPECT_EQ(flash_mac_text(erased), "00:11:22:33:44:55");
    EXPECT_EQ(flash_mac_text(real), "00:1A:2B:C3:D4:E5");
}
