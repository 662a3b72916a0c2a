// The credential applets: setpasswd rewrites the user database,
// setuserpasswd changes the administrator's login and rewrites it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "tavrel_build.h"
#include "utils.h"

namespace {

// The plain password must not stay readable in the process list for the
// life of the process.
void wipe_argument(char *arg)
{
    if (arg)
        memset(arg, 0, strlen(arg));
}

// The password from standard input: everything up to the end, less one
// final line end. 0, or -1 when it does not fit.
int read_password(FILE *in, std::string &out)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        text.append(buf, n);
        if (text.size() > 4096)
            return -1;
    }
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    out = text;
    return 0;
}

// Whether the user database holds the stored password: a database that
// could not be rewritten (/tmp full) still lets the old password in, and
// the caller must hear of it.
bool user_database_current(void)
{
    std::string text;
    return read_file("/tmp/etc/passwd", text) >= 0 && text == passwd_text(nvram_safe_get("http_passwd"));
}

} // namespace

int setpasswd_main(int, char **)
{
    start_mkfiles();
    if (!user_database_current()) {
        fprintf(stderr, "setpasswd: cannot write /tmp/etc/passwd\n");
        return 1;
    }
    return 0;
}

// Credentials are only ever stored hashed, so ':' and line breaks in them
// are fine; the user database writer refuses anything but a hash.
int setuserpasswd_main(int argc, char **argv)
{
    if (argc < 3 || !argv[1] || !argv[2]) {
        fprintf(stderr, "usage: setuserpasswd [username] [password]\n");
        return 22;
    }
    std::string user = argv[1];
    std::string pass = argv[2];
    wipe_argument(argv[1]);
    wipe_argument(argv[2]);
    if (pass == "-" && read_password(stdin, pass) < 0) {
        fprintf(stderr, "setuserpasswd: password too long\n");
        return 22;
    }
    if (pass.empty()) {
        fprintf(stderr, "setuserpasswd: an empty password is refused\n");
        return 22;
    }
    // The factory password set again keeps its factory hash, so that the
    // remote shells stay held back: a fresh salt would hide it from the
    // factory test.
    bool factory_pass = zcheck(pass.c_str(), TAVREL_FACTORY_PASSWD_HASH);
    bool factory_user = zcheck(user.c_str(), TAVREL_FACTORY_USER_HASH);
    std::string user_hash = factory_user ? TAVREL_FACTORY_USER_HASH : zencrypt(user.c_str());
    std::string pass_hash = factory_pass ? TAVREL_FACTORY_PASSWD_HASH : zencrypt(pass.c_str());
    std::fill(pass.begin(), pass.end(), '\0');
    if (user_hash.empty() || pass_hash.empty()) {
        fprintf(stderr, "setuserpasswd: cannot hash the credentials\n");
        return 1;
    }
    bool unblock = nvram_match("http_passwd", TAVREL_FACTORY_PASSWD_HASH) && !factory_pass;
    // Both or neither: a new login name with the old password is no change
    // an administrator asked for.
    std::string old_user = nvram_safe_get("http_username");
    if (nvram_set("http_username", user_hash.c_str()) != 0 || nvram_set("http_passwd", pass_hash.c_str()) != 0) {
        int e = errno;
        nvram_set("http_username", old_user.c_str());
        fprintf(stderr, "setuserpasswd: cannot store the credentials: %s\n", strerror(e));
        yl_loginfo("setuserpasswd", "cannot store the credentials: %s; the old ones stay", strerror(e));
        return 1;
    }
    if (unblock)
        nvram_seti("unblock", 1);
    nvram_async_commit();
    start_mkfiles();
    if (!user_database_current()) {
        fprintf(stderr, "setuserpasswd: cannot write /tmp/etc/passwd: the old password still opens the shells\n");
        return 1;
    }
    return 0;
}
