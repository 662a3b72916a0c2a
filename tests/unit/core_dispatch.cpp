// The usage text must match, byte for byte, a listing derived from the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core.h"
#include "service.h"

// Holds the usage text against a stored fixture and checks the service table itself. slurp gives
// an empty string when the file cannot be opened, which the test refuses before comparing, so a
// missing fixture is not reported as a usage mismatch.
static std::string slurp(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "r");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

TEST(Usage, MatchesFixtureToTheByte)
{
    std::string want = slurp(TAVREL_SOURCE_DIR "/tests/fixtures/core/usage.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(service_usage("service"), want);
}

TEST(Usage, FirstLineKeepsArgv0AsInvoked)
{
    std::string u = service_usage("/sbin/service");
    EXPECT_EQ(u.substr(0, u.find('\n')), "/sbin/service servicename start|stop|restart|shutdown|main args... [-f]");
}

TEST(Table, NamesAreUniqueAndEveryEntryHasARoutine)
{
    for (int i = 0; i < SERVICE_COUNT; i++) {
        const service_entry &e = service_table[i];
        EXPECT_TRUE(e.start || e.stop || e.main) << e.name;
        // Starting at i + 1 compares each pair once and no entry with itself.
        for (int j = i + 1; j < SERVICE_COUNT; j++)
            EXPECT_STRNE(e.name, service_table[j].name);
    }
}
