// User script hooks: which directory entries run for a pattern, in which
// order, and the text a script setting becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "boot.h"
#include "utils.h"
#include "support/private_store.h"

TEST(UserScripts, MatchRules)
{
    struct {
        const char *name, *pattern;
        int exec, runs;
    } cases[] = {
        {"S10foo", "S**", 1, 1},      {"S1foo", "S**", 1, 0},         {"S100foo", "S**", 1, 0},
        {"S20bar", "S**", 0, 0},      {"S10", "S**", 1, 0},           {"K10name", "K**", 1, 1},
        {"K10name", "S**", 1, 0},     {"S10foo", "K**", 1, 0},        {"K5x", "K**", 1, 0},
        {"K99zz", "K**", 0, 0},         {"x.startup", ".startup", 0, 1},
        {"x.startup", ".startup", 1, 1}, {"x.startup.bak", ".startup", 1, 0}, {".ipup", ".ipup", 0, 1},
        {"a.wanup", ".ipup", 1, 0},   {"up", ".ipup", 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(user_script_matches(c.name, c.pattern, c.exec), c.runs)
            << c.name << " " << c.pattern << " exec=" << c.exec;
}

TEST(UserScripts, TextOfASetting)
{
    EXPECT_EQ(user_script_text("echo hi"), "#!/bin/sh\necho hi");
    EXPECT_EQ(user_script_text("echo a\r\necho b\r\n"), "#!/bin/sh\necho a\necho b\n");
    EXPECT_EQ(user_script_text("#!/bin/ash\r\nls\r\n"), "#!/bin/ash\nls\n");
    EXPECT_EQ(user_script_text("#!"), "#!/bin/sh\n#!");
}

class ScriptDir : public ::testing::Test {
  protected:
    std::string dir, log;
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavrel-scripts-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/ran.log";
    }
    void TearDown() override { remove_tree(dir); }
    void script(const char *name, mode_t mode)
    {
        std::string text = "#!/bin/sh\necho " + std::string(name) + " >> '" + log + "'\n";
        write_file((dir + "/" + name).c_str(), text, mode);
    }
    std::string ran()
    {
        std::string out;
        read_file(log.c_str(), out);
        return out;
    }
};

TEST_F(ScriptDir, InitStyleScriptsRunInNameOrderWhenExecutable)
{
    script("S20bar", 0644);
    script("S30zed", 0755);
    script("S10foo", 0755);
    script("S1foo", 0755);
    script("S100foo", 0755);
    script("K10down", 0755);
    run_dir_scripts(dir.c_str(), "S**");
    EXPECT_EQ(ran(), "S10foo\nS30zed\n");
}

TEST_F(ScriptDir, SuffixScriptsRunInNameOrder)
{
    script("b.ipup", 0755);
    script("a.ipup", 0755);
    script("c.ipdown", 0755);
    run_dir_scripts(dir.c_str(), ".ipup");
    EXPECT_EQ(ran(), "a.ipup\nb.ipup\n");
}

TEST_F(ScriptDir, MissingDirectoryIsSkipped)
{
    run_dir_scripts((dir + "/none").c_str(), ".startup");
    EXPECT_EQ(ran(), "");
}
