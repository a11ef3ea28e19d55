/*
 * Checks that DevicePath puts the root from an environment variable before a path, joined by
 * exactly one slash, and leaves the path alone when the variable is unset or empty.
 */
#include "common/device_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(DevicePath, PrefixesTheConfiguredRoot) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "/userdata/debug.conf", "/userdata/debug.conf"},
        {"", "/etc/Zelv.cfg", "/etc/Zelv.cfg"},
        {"/tmp/t1", "/dev/hidg0", "/tmp/t1/dev/hidg0"},
        {"/tmp/t1/", "/tmp/pairring", "/tmp/t1/tmp/pairring"},
        {"/tmp/t1", "sys/x", "/tmp/t1/sys/x"},
    };
    for (const auto& c : cases) {
        if (c.root == nullptr) {
            unsetenv(kivo::kDeviceRootEnv);
        } else {
            // The 1 overwrites the previous case's value.
            setenv(kivo::kDeviceRootEnv, c.root, 1);
        }
        EXPECT_EQ(kivo::DevicePath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
    // Later tests in this process must not inherit the last root.
    unsetenv(kivo::kDeviceRootEnv);
}
