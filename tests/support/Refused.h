#pragma once
// Parts that lack a member are refused when the object is made, naming what is missing: the checks of the
// makers that take their parts whole.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace bxtest {

// `make` throws std::invalid_argument whose text is `message`; anything else is the test's failure.
template <class Make>
void expectRefused(Make&& make, const std::string& message) {
    try {
        make();
        ADD_FAILURE() << "made although: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace bxtest
