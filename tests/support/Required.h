#pragma once
// What a test needs of the machine (an installed agent's namespace, a desktop of its own): the test is skipped
// where the machine lacks it (not root, a tool not installed) and fails where it was there and still did not
// come up, since a start that fails on a loaded machine is a fault to find, not a test that quietly ran nothing.
#include <gtest/gtest.h>

#define BX_REQUIRE(thing)                                                  \
    do {                                                                   \
        const auto& bxRequired = (thing);                                  \
        if (!bxRequired.available()) {                                     \
            if (bxRequired.lacking()) GTEST_SKIP() << bxRequired.whyNot(); \
            GTEST_FAIL() << bxRequired.whyNot();                           \
        }                                                                  \
    } while (false)
