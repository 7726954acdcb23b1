/*
 * Checks how pk::COpcException joins a message and a zip code into one text, and that what()
 * carries that text with the source file and line.
 */
#include "Common/PlatformKit/packaging/OpcException.h"

#include <gtest/gtest.h>

namespace {

TEST(OpcExceptionTest, ErrorTextJoinsMessageAndZipCode) {
    struct Case {
        int32_t code;
        const char* message;
        const char* text;
    };
    // A nonzero code adds "Zip error: N."; the ": " before it appears when there is a message to
    // separate.
    const Case cases[] = {
        {0, "Part 'x' does not exist", "Part 'x' does not exist"},
        {2, "Unable extract 'a' part-content from the zip archive.",
         "Unable extract 'a' part-content from the zip archive.: Zip error: 2."},
        {282, "", "Zip error: 282."},
        {0, "", ""},
    };
    for (const auto& c : cases) {
        pk::COpcException e(c.code, c.message, "f", "/src/x/Opc.cpp", 7);
        EXPECT_EQ(e.GetErrorMessage(), c.text) << c.message;
        EXPECT_EQ(e.GetErrorCode(), c.code);
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Opc.cpp:7"), std::string::npos);
    }
}

// This constructor takes no code, so the code reads 0.
TEST(OpcExceptionTest, NullMessageIsEmptyAndIsAnException) {
    pk::COpcException e(nullptr, "f", "file", 1);
    EXPECT_EQ(e.GetErrorMessage(), "");
    EXPECT_EQ(e.GetErrorCode(), 0);
    const pk::CException& base = e;
    EXPECT_EQ(base.GetErrorMessage(), "");
}

}  // namespace
