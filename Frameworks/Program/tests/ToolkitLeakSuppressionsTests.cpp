// The toolkit's leak list in a sanitized program: the toolkit's own memory left at the end is not
// reported, memory the program's code dropped still is.
#include <gtest/gtest.h>

#include <string>

#include "Frameworks/Program/AddressSanitizer.h"
#include "tests/support/Child.h"

namespace {

#if defined(BX_ADDRESS_SANITIZER)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

bxtest::Result runHelper(const std::string& mode) {
    // Whatever the run's own options, the check at the end is on and names the entries of the list it used.
    return bxtest::run(bxtest::Launch::program(BX_TOOLKIT_LEAK_HELPER, {mode})
                           .set("ASAN_OPTIONS", "detect_leaks=1")
                           .set("LSAN_OPTIONS", "print_suppressions=1"));
}

}  // namespace

TEST(ToolkitLeakSuppressions, TheToolkitsMemoryIsNotReportedTheProgramsIs) {
    if (!kLeakChecked) GTEST_SKIP() << "leaks are checked in the sanitizer build only";
    const auto toolkit = runHelper("toolkit");
    EXPECT_EQ(toolkit.status, 0) << toolkit.err;
    EXPECT_EQ(toolkit.err.find("LeakSanitizer"), std::string::npos) << toolkit.err;
    // The blocks were found unreachable and the list took them: 64 blocks, 100 to 163 bytes each.
    EXPECT_NE(toolkit.err.find("     64       8416 libglib-2.0.so"), std::string::npos) << toolkit.err;

    const auto own = runHelper("own");
    EXPECT_NE(own.status, 0);
    EXPECT_NE(own.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << own.err;
    EXPECT_NE(own.err.find("Direct leak of 8416 byte(s) in 64 object(s)"), std::string::npos) << own.err;
    EXPECT_NE(own.err.find("dropBlocks"), std::string::npos) << own.err;
}
