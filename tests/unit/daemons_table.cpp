// The daemon descriptions: each daemon's own check accepts what its
// description generates, and the one routine writes, starts and refuses
// as it says.
#include "daemons.h"
#include "nvram.h"
#include "utils.h"
#include "support/factory_settings.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

namespace {

PrivateStore g_store("daemons_table");

// The loop below demands a non-empty text from every description, so a daemon whose text depends
// on a setting gets that setting here, on top of the defaults.
void factory_settings()
{
    load_factory_settings(
        {{"mactelnetd_passwd", "pw"}, {"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.1"}, {"pptpd_conn", "10"},
         {"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "10.0.0.9"}, {"routing_bgp_neighbor_as", "65002"},
         {"zebra_conf", "hostname tavrel"}});
}

TEST(DaemonTable, EachDaemonAcceptsWhatItsDescriptionGenerates)
{
    // Files the router installs under /etc come from the tree, read before
    // the private /tmp hides a tree that lives below /tmp.
    std::vector<std::pair<std::string, std::string>> etc;
    for (const char *name : {"rfc6761.conf"}) {
        std::string body;
        ASSERT_GE(read_file((std::string(TAVREL_SOURCE_DIR "/files/etc/") + name).c_str(), body), 0) << name;
        etc.emplace_back(name, body);
    }
    with_private_tmp([&etc] {
        factory_settings();
        // Holds the copies that the rewritten "=/etc/" paths below point to.
        mkdir("/tmp/etc", 0755);
        for (const auto &[name, body] : etc)
            ASSERT_EQ(write_file(("/tmp/etc/" + name).c_str(), body), 0);
        int checked = 0;
        for (const daemon_desc *const *d = daemon_descs; *d; d++) {
            SCOPED_TRACE((*d)->tag);
            ASSERT_TRUE((*d)->text && (*d)->conf && (*d)->argv[0]);
            std::string text = (*d)->text();
            EXPECT_FALSE(text.empty());
            // A null first word means the daemon has no check command; its text had to be
            // non-empty all the same.
            if (!(*d)->check[0])
                continue;
            // The loop ends because "=/tmp/etc/" holds no "=/etc/" itself. For example
            // "conf-file=/etc/rfc6761.conf" becomes "conf-file=/tmp/etc/rfc6761.conf".
            for (size_t p; (p = text.find("=/etc/")) != std::string::npos;)
                text.replace(p, 6, "=/tmp/etc/");
            std::string path = std::string("/tmp/") + (*d)->tag + ".conf", report = path + ".out", out;
            ASSERT_EQ(write_file(path.c_str(), text), 0);
            int st = daemon_check(**d, path.c_str(), report.c_str());
            read_file(report.c_str(), out);
            EXPECT_EQ(st, 0) << out << "\n" << text;
            checked++;
        }
        // Fails if every description was skipped, which would otherwise pass without one check
        // having run.
        EXPECT_GE(checked, 1);
    });
}

std::string fake_text(void) { return "secret=1\n"; }

TEST(DaemonTable, StartWritesWithItsModeThenLaunches)
{
    with_private_tmp([] {
        // Launching is a plain cp, so the content of /tmp/ran shows both that the file was written
        // before the launch and that DAEMON_CONF was replaced by its path.
        const daemon_desc fake = {"fake", "/tmp/fake.conf", 0600, fake_text, {"cp", DAEMON_CONF, "/tmp/ran", nullptr},
                                  {"grep", "-q", "^secret=", DAEMON_CONF, nullptr}};
        ASSERT_EQ(daemon_start(fake, fake.text()), 0);
        struct stat st;
        ASSERT_EQ(stat("/tmp/fake.conf", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string ran;
        read_file("/tmp/ran", ran);
        EXPECT_EQ(ran, "secret=1\n") << "started with the path in place of DAEMON_CONF";
        EXPECT_EQ(daemon_check(fake, "/tmp/fake.conf", ""), 0);
        // The status is grep's own: 0 for a match, 2 for a file it cannot open.
        EXPECT_EQ(daemon_check(fake, "/tmp/ran.none", ""), 2);

        // The parent directory does not exist, so the write fails and daemon_start must give -1
        // without running touch.
        const daemon_desc nowhere = {"fake", "/tmp/no/such/dir/fake.conf", 0600, fake_text,
                                     {"touch", "/tmp/started", nullptr}, {nullptr}};
        unlink("/tmp/started");
        EXPECT_EQ(daemon_start(nowhere, "x\n"), -1);
        EXPECT_FALSE(f_exists("/tmp/started")) << "nothing starts without its file";
        // An empty check vector gives -1, which stays distinct from the exit statuses 0 and 2
        // above.
        EXPECT_EQ(daemon_check(nowhere, "/tmp/fake.conf", ""), -1) << "no check of its own";
    });
}

} // namespace
