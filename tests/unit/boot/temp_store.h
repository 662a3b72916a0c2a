// A settings store of its own under a temporary directory, for tests that
// run boot routines in-process.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "nvram.h"

struct TempStore {
    std::string root;
    TempStore()
    {
        char tmpl[] = "/tmp/tavrel-boot-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("NVRAM_LIVE_DIR", (root + "/live").c_str(), 1);
        setenv("NVRAM_PERSIST_DIR", (root + "/persist").c_str(), 1);
        nvram_clear();
    }
    ~TempStore()
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str())) {
        }
    }
};
