// A settings store of its own under a temporary directory, for tests that
// run boot routines in-process.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "nvram.h"
#include "../support/private_store.h"

struct TempStore : PrivateStore {
    TempStore() : PrivateStore("tavrel-boot") { nvram_clear(); }
};
