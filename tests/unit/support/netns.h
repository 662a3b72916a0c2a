// A child with a private network and mount namespace and a sysfs that
// shows that namespace, for tests of kernel state: the host's interfaces
// are never touched. Failures inside the child fail the test.
#pragma once
#include "private_store.h"

inline void in_netns(const std::function<void()> &body)
{
    in_child(
        [] {
            if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                mount("sysfs", "/sys", "sysfs", 0, nullptr) < 0) {
                perror("namespace");
                return -1;
            }
            return 0;
        },
        body, "a network namespace");
}
