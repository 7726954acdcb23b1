/*
 * Checks how C++ exceptions become platform errors and log lines at the bridge. The first tests
 * cover errorWithDomain and the accessors that read its details back. The later ones run throwing
 * work through three wrappers: one returns an error with full details, one returns an error with
 * just a description, and one logs and swallows. Log output is captured by a recording facility
 * installed in the shared logger, so a test drains the recorded lines before it relies on them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/RebootLockException.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace {

// One recorded log call. An absent category is stored as an empty string.
struct Line {
    std::string category;
    std::string message;
};

// The shared logger, made without the agent configuration, recording what it is handed.
std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    static std::once_flag once;
    // The logger is shared by the whole process, so it is set up once, on first use. The lambda
    // needs no capture because lines is static, and for the same reason the recorder stays valid
    // after this function returns.
    std::call_once(once, [] {
        bxtest::useFixedLog(std::string("com.example.bridgetests"), 3, false);
        bxtest::programContext().log().setCustomLoggingFacility([](std::uint8_t, std::optional<std::string_view>,
                                                                   std::optional<std::string_view> category,
                                                                   std::string_view message) {
            lines.push_back({std::string(category.value_or("")), std::string(message)});
        });
    });
    return lines;
}

// Returns the recorded lines and leaves the store empty, so the next check sees just what was
// logged after this call. Calling it also installs the recorder, which has to happen before the
// first logging under test.
std::vector<Line> TakeLines() { return std::exchange(Lines(), {}); }

const std::string kDesc(ns::NSLocalizedDescriptionKey);

TEST(XplatExceptionSupport, ErrorFromExceptionCarriesEveryDetail) {
    // The constructor takes message, function, file and line. The file is given with a directory
    // to show that the details keep just its last part.
    const pk::CInvalidOperationException e("Key: 'agentId' no longer exists", "GetValue", "/src/Store.cpp", 60);
    const auto error = errorWithDomain("com.example.domain", e);
    EXPECT_EQ("com.example.domain", error->domain());
    // With no code passed, the code follows from the exception's type; this is the one for a type
    // without a code of its own.
    EXPECT_EQ(0x80004005, error->code());
    EXPECT_EQ("Key: 'agentId' no longer exists", error->localizedDescription());
    // The type is the mangled name that typeid gives under the Itanium C++ ABI, where 26 is the
    // length of the class name. These expectations therefore depend on that ABI.
    EXPECT_EQ("N2pk26CInvalidOperationExceptionE at Store.cpp:60: Key: 'agentId' no longer exists",
              bxExceptionInfo(*error).value_or(""));
    EXPECT_EQ("N2pk26CInvalidOperationExceptionE", bxExceptionType(*error).value_or(""));
    EXPECT_EQ("GetValue", bxMethodName(*error).value_or(""));
    EXPECT_EQ("Store.cpp", bxSourceFile(*error).value_or(""));
    EXPECT_EQ(60, bxSourceLine(*error));
    // Six entries: the localized description and the five BX keys checked below.
    EXPECT_EQ(6u, error->userInfo().size());
    // The key constants are their own names.
    for (const char* key : {"BXExceptionInfo", "BXExceptionType", "BXMethodName", "BXSourceFile", "BXSourceLine"})
        EXPECT_EQ(1u, error->userInfo().count(key)) << key;
    EXPECT_TRUE(error->userInfo().at("BXSourceLine").isInteger());

    // A code given by the caller takes the place of the one derived from the type.
    EXPECT_EQ(-7, errorWithDomain("d", -7, e)->code());
    // A core exception seen as a standard one still gives the full form.
    const std::exception& asStd = e;
    // The argument's static type is std::exception, so the overload for core exceptions is not
    // chosen; the details must be found from the object's dynamic type.
    const auto viaStd = errorWithDomain("d", 12, asStd);
    EXPECT_EQ(12, viaStd->code());
    EXPECT_EQ(60, bxSourceLine(*viaStd));
}

TEST(XplatExceptionSupport, StandardExceptionGivesDescriptionAndTypeOnly) {
    const std::runtime_error e("disk on fire");
    const auto error = errorWithDomain("d", e);
    EXPECT_EQ(0x80004005, error->code());
    EXPECT_EQ("disk on fire", error->localizedDescription());
    EXPECT_EQ("St13runtime_error", bxExceptionType(*error).value_or(""));
    EXPECT_FALSE(bxMethodName(*error).has_value());
    EXPECT_FALSE(bxExceptionInfo(*error).has_value());
    EXPECT_FALSE(bxSourceFile(*error).has_value());
    // A missing line reads as 0, not as an empty optional as with the text accessors.
    EXPECT_EQ(0, bxSourceLine(*error));
    // The description and the type; a standard exception knows nothing about the place of its
    // throw.
    EXPECT_EQ(2u, error->userInfo().size());
}

TEST(XplatExceptionSupport, AccessorsOfForeignErrors) {
    const ns::Error plain("d", 1);
    EXPECT_FALSE(bxExceptionInfo(plain).has_value());
    EXPECT_EQ(0, bxSourceLine(plain));
    const ns::Error wrongKinds("d", 1, {{"BXSourceLine", ns::Value("12")}, {"BXMethodName", ns::Value(3)}});
    EXPECT_EQ(0, bxSourceLine(wrongKinds));
    EXPECT_FALSE(bxMethodName(wrongKinds).has_value());
}

// One piece of throwing work and the answer expected for it.
struct WorkCase {
    std::string name;
    std::function<void()> work;
    int64_t code;
    std::string description;
    std::string logLine;   // message after the "E /File.cpp:<line> <function> " annotation
    std::string typeName;  // empty: no BXExceptionType
    bool fullDetails;      // BXExceptionInfo and the place of the throw present
};

// Shared by the tests of the two error-returning wrappers, which must agree on code, description
// and log text and differ just in the user info. The codes show the mapping by type: argument
// errors give 0x80070057, unimplemented methods 0x80004001, and the rest 0x80004005. The final
// case throws an int, which has no message or type to report.
std::vector<WorkCase> WorkCases() {
    return {
        {"invalid operation", [] { throw pk::CInvalidOperationException("x", "Run", "/s/Work.cpp", 9); }, 0x80004005,
         "x", "Got an error: N2pk26CInvalidOperationExceptionE at Work.cpp:9: x", "N2pk26CInvalidOperationExceptionE",
         true},
        {"argument out of range",
         [] { throw pk::CArgumentOutOfRangeException("i", "9", "Too big", "Run", "/s/Work.cpp", 10); }, 0x80070057,
         "'Too big: argument is out of range, actual value was 9': parameter name: 'i'",
         "Got an error: N2pk28CArgumentOutOfRangeExceptionE at Work.cpp:10: 'Too big: argument is out of range, "
         "actual value was 9': parameter name: 'i'",
         "N2pk28CArgumentOutOfRangeExceptionE", true},
        {"not implemented", [] { throw pk::CNotImplementedException("", "GetProxyCredentialId", "/s/P.cpp", 3); },
         0x80004001, "'': the method 'GetProxyCredentialId' is not implemented",
         "Got an error: N2pk24CNotImplementedExceptionE at P.cpp:3: '': the method 'GetProxyCredentialId' is not "
         "implemented",
         "N2pk24CNotImplementedExceptionE", true},
        {"own code ignored", [] { throw pk::CNotFoundException("gone", "Run", "/s/W.cpp", 4); }, 0x80004005, "gone",
         "Got an error: N2pk18CNotFoundExceptionE at W.cpp:4: gone", "N2pk18CNotFoundExceptionE", true},
        {"standard", [] { throw std::runtime_error("boom"); }, 0x80004005, "boom", "Got an error: boom",
         "St13runtime_error", false},
        {"not an exception", [] { throw 42; }, 0x80004005, "unknown error", "Got an unknown error", "", false},
    };
}

TEST(XplatExceptionSupport, ReturnExceptionAsNSError) {
    // Drops lines left by earlier tests in the same process.
    TakeLines();
    // The outer call fixes the place that log lines will name, and the callable it returns can be
    // run repeatedly. Category, domain and work are given on each run.
    const auto run = __GetReturnExceptionAsNSErrorImp("-[EngineSDKV1_0 getPolicyPartBytes:reply:]",
                                                      "/src/qvagentd/EngineSDK/EngineSDK.mm", 321);
    // Null means success, and success writes no log line.
    EXPECT_EQ(nullptr, run("EngineSDK", "com.example.sdk", [] {}));
    EXPECT_TRUE(TakeLines().empty());
    for (const auto& c : WorkCases()) {
        SCOPED_TRACE(c.name);
        const auto error = run("EngineSDK", "com.example.sdk", c.work);
        ASSERT_NE(nullptr, error);
        EXPECT_EQ("com.example.sdk", error->domain());
        EXPECT_EQ(c.code, error->code());
        EXPECT_EQ(c.description, error->localizedDescription());
        EXPECT_EQ(c.typeName, bxExceptionType(*error).value_or(""));
        EXPECT_EQ(c.fullDetails, bxExceptionInfo(*error).has_value());
        EXPECT_EQ(c.fullDetails, bxMethodName(*error).has_value());
        const auto lines = TakeLines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("EngineSDK", lines[0].category);
        // The annotation names the wrapper's own place, with the path cut to its last part. The
        // place of the throw appears inside logLine.
        EXPECT_EQ("E /EngineSDK.mm:321 -[EngineSDKV1_0 getPolicyPartBytes:reply:] " + c.logLine, lines[0].message);
    }
    const auto error = run("c", "d", [] { throw pk::CInvalidOperationException("x", "Run", "/s/Work.cpp", 9); });
    const std::string info = bxExceptionInfo(*error).value_or("");
    // The info text ends with the exception's message; ": x" is its last three characters.
    EXPECT_EQ(": x", info.substr(info.size() - 3));
    EXPECT_EQ(9, bxSourceLine(*error));
}

// Runs the same cases as the full wrapper, but the error may carry just the description. The type
// and the place of the throw must then be found in the log line.
TEST(XplatExceptionSupport, LogAndReturnGivesDescriptionOnly) {
    TakeLines();
    const auto run = __GetLogAndReturnExceptionAsNSErrorImp("Fn", "/src/F.mm", 8);
    EXPECT_EQ(nullptr, run("Cat", "d", [] {}));
    for (const auto& c : WorkCases()) {
        SCOPED_TRACE(c.name);
        const auto error = run("Cat", "d", c.work);
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(c.code, error->code());
        EXPECT_EQ(c.description, error->localizedDescription());
        // The count is checked along with the key, so an extra detail slipping into the user info
        // fails the test.
        ASSERT_EQ(1u, error->userInfo().size());
        EXPECT_EQ(1u, error->userInfo().count(kDesc));
        const auto lines = TakeLines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("E /F.mm:8 Fn " + c.logLine, lines[0].message);
    }
}

// A reboot control failure is answered with reboot control's result as the code (not the exception's
// 0x80004005) and the exception's full text, by both wrappers, and logged with the result.
TEST(XplatExceptionSupport, ARebootLockFailureCarriesTheResultOfRebootControl) {
    TakeLines();
    // result serves both as the error code and as the number in the log line; description is
    // expected in both places too.
    struct Case {
        uint32_t result;
        const char* message;
        std::string description;
    };
    // The class lies outside a namespace, so its mangled name is just the length 20 and the name.
    // An empty message gives "unknown error" in place of the type and location text.
    const std::vector<Case> cases = {
        {4, "Error releasing reboot lock", "20CRebootLockException at V.cpp:7: Error releasing reboot lock"},
        {0x80004005, "Reboot request failed with unknown error",
         "20CRebootLockException at V.cpp:7: Reboot request failed with unknown error"},
        {1, "", "unknown error"},
    };
    // The two wrappers must give identical answers here, so one set of expectations serves both.
    for (const bool full : {false, true}) {
        const auto run = full ? __GetReturnExceptionAsNSErrorImp("Fn", "/src/F.mm", 8)
                              : __GetLogAndReturnExceptionAsNSErrorImp("Fn", "/src/F.mm", 8);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.description);
            const auto error = run("EngineSDK", "RebootLocks",
                                   [&] { throw CRebootLockException(c.result, c.message, "Run", "/s/V.cpp", 7); });
            ASSERT_NE(nullptr, error);
            EXPECT_EQ("RebootLocks", error->domain());
            // Widening from uint32_t keeps the code positive: 0x80004005 is expected as
            // 2147500037, not as a negative 32-bit value. The log line prints the same decimal
            // number.
            EXPECT_EQ(int64_t(c.result), error->code());
            EXPECT_EQ(c.description, error->localizedDescription());
            const auto lines = TakeLines();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("EngineSDK", lines[0].category);
            EXPECT_EQ("E /F.mm:8 Fn RebootLock API failed (" + std::to_string(c.result) + "): " + c.description,
                      lines[0].message);
        }
    }
    // Other exceptions in the same domain keep the usual answer.
    const auto other = __GetLogAndReturnExceptionAsNSErrorImp("Fn", "/src/F.mm", 8)(
        "EngineSDK", "RebootLocks", [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(0x80004005, other->code());
    EXPECT_EQ("boom", other->localizedDescription());
    // Leaves the shared recorder empty for whichever test runs next.
    TakeLines();
}

// This wrapper returns no error, so the log line is the one trace of a failure. The second
// argument of a run is a text put before the description, not an error domain.
TEST(XplatExceptionSupport, LogExceptionsSwallows) {
    TakeLines();
    const auto run = __GetLogExceptionsImp("Fn", "/src/F.mm", 5);
    struct Case {
        std::function<void()> work;
        std::string line;
    };
    // An empty line means that nothing may be logged. The thrown string literal is not a
    // std::exception, so its text is not used and "unknown error" is logged.
    const std::vector<Case> cases = {
        {[] {}, ""},
        {[] { throw pk::CTimeoutException("late", "W", "/a/T.cpp", 2); },
         "E /F.mm:5 Fn while waiting: N2pk17CTimeoutExceptionE at T.cpp:2: late"},
        {[] { throw std::logic_error("bad"); }, "E /F.mm:5 Fn while waiting: bad"},
        {[] { throw "text"; }, "E /F.mm:5 Fn while waiting: unknown error"},
    };
    for (const auto& c : cases) {
        // An exception escaping the wrapper, of whatever type, fails the test here.
        EXPECT_NO_THROW(run("Cat", "while waiting", c.work));
        const auto lines = TakeLines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.line, lines[0].message);
            EXPECT_EQ("Cat", lines[0].category);
        }
    }
}

}  // namespace
