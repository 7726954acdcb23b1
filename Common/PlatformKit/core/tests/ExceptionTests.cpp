/*
 * Fixes the texts, codes and stored fields of the pk::CException family, including
 * CUntrustedCertException, which lives outside the namespace. Objects are mostly built directly
 * and read through their getters; a few are thrown to prove which base classes catch them. The
 * full text combines type name, file, line and the virtual GetErrorMessage, and it is built on
 * demand and then kept. The last test makes that build fail to show the fallback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"

namespace {

// One exception and its expected view. make returns a pointer to the base class, so the checks go
// through the virtual functions as a handler for pk::CException would.
struct FamilyCase {
    std::string name;
    std::function<std::unique_ptr<pk::CException>()> make;
    int32_t code;
    std::string errorMessage;
    std::string fullText;
};

// The full text is type name, " at ", file name, colon, line, colon and error message. The type
// name is the one typeid gives under the Itanium C++ ABI used by GCC and Clang: N2pk10CExceptionE
// is pk::CException with each name preceded by its length, so renaming a class changes these
// texts.
TEST(Exception, FamilyCodesErrorTextsAndFullTexts) {
    const std::vector<FamilyCase> cases = {
        {"base", [] { return std::make_unique<pk::CException>(17, "plain", "Run", "/a/b/F.cpp", 5); }, 17, "plain",
         "N2pk10CExceptionE at F.cpp:5: plain"},
        {"invalid operation",
         [] {
             // The message already contains quotes and a colon; this type passes it on as it is,
             // whereas the argument types wrap theirs.
             return std::make_unique<pk::CInvalidOperationException>("Key: 'agentId' no longer exists", "GetValue",
                                                                     "/src/Config.cpp", 60);
         },
         static_cast<int32_t>(0x80131509u), "Key: 'agentId' no longer exists",
         "N2pk26CInvalidOperationExceptionE at Config.cpp:60: Key: 'agentId' no longer exists"},
        {"argument", [] { return std::make_unique<pk::CArgumentException>("name", "Bad name", "Set", "/x/F.cpp", 9); },
         static_cast<int32_t>(0x80070057u), "'Bad name': parameter name: 'name'",
         "N2pk18CArgumentExceptionE at F.cpp:9: 'Bad name': parameter name: 'name'"},
        {"argument without parameter",
         [] { return std::make_unique<pk::CArgumentException>("", "Bad name", "Set", "/x/F.cpp", 9); },
         static_cast<int32_t>(0x80070057u), "Bad name", "N2pk18CArgumentExceptionE at F.cpp:9: Bad name"},
        {"argument null default message",
         [] { return std::make_unique<pk::CArgumentNullException>("value", "", "Set", "F.cpp", 1); },
         static_cast<int32_t>(0x80070057u), "'Argument cannot be null': parameter name: 'value'",
         "N2pk22CArgumentNullExceptionE at F.cpp:1: 'Argument cannot be null': parameter name: 'value'"},
        {"argument null own message",
         [] { return std::make_unique<pk::CArgumentNullException>("value", "missing", "Set", "F.cpp", 1); },
         static_cast<int32_t>(0x80070057u), "'missing': parameter name: 'value'",
         "N2pk22CArgumentNullExceptionE at F.cpp:1: 'missing': parameter name: 'value'"},
        {"out of range",
         [] {
             // The message grows in two steps: first the actual value is appended to the text,
             // then the whole is quoted and followed by the parameter name. A null actual value is
             // shown as <null>.
             return std::make_unique<pk::CArgumentOutOfRangeException>("source", "4294967296",
                                                                       "Conversion out of range for int32_t", "ToInt32",
                                                                       "/src/Common/PlatformKit/Convert.cpp", 213);
         },
         static_cast<int32_t>(0x80070057u),
         "'Conversion out of range for int32_t: argument is out of range, actual value was 4294967296': parameter "
         "name: 'source'",
         "N2pk28CArgumentOutOfRangeExceptionE at Convert.cpp:213: 'Conversion out of range for int32_t: argument is "
         "out of range, actual value was 4294967296': parameter name: 'source'"},
        {"out of range without value",
         [] { return std::make_unique<pk::CArgumentOutOfRangeException>("i", nullptr, "Too big", "At", "F", 2); },
         static_cast<int32_t>(0x80070057u),
         "'Too big: argument is out of range, actual value was <null>': parameter "
         "name: 'i'",
         "N2pk28CArgumentOutOfRangeExceptionE at F:2: 'Too big: argument is out of range, actual value was <null>': "
         "parameter name: 'i'"},
        {"not implemented",
         [] { return std::make_unique<pk::CNotImplementedException>("", "GetProxyCredentialId", "/p/Proxy.cpp", 33); },
         static_cast<int32_t>(0x80004001u), "'': the method 'GetProxyCredentialId' is not implemented",
         "N2pk24CNotImplementedExceptionE at Proxy.cpp:33: '': the method 'GetProxyCredentialId' is not "
         "implemented"},
        {"not supported", [] { return std::make_unique<pk::CNotSupportedException>("m", "f", "F", 3); },
         static_cast<int32_t>(0xF3351BB6u), "m", "N2pk22CNotSupportedExceptionE at F:3: m"},
        {"not found", [] { return std::make_unique<pk::CNotFoundException>("m", "f", "F", 3); }, 2, "m",
         "N2pk18CNotFoundExceptionE at F:3: m"},
        {"timeout", [] { return std::make_unique<pk::CTimeoutException>("m", "f", "F", 3); },
         static_cast<int32_t>(0x80131906u), "m", "N2pk17CTimeoutExceptionE at F:3: m"},
        {"access denied", [] { return std::make_unique<pk::CAccessDeniedException>("m", "f", "F", 3); }, 0, "m",
         "N2pk22CAccessDeniedExceptionE at F:3: m"},
        {"json", [] { return std::make_unique<pk::CJsonException>("m", "f", "F", 3); }, 0, "m",
         "N2pk14CJsonExceptionE at F:3: m"},
        {"version", [] { return std::make_unique<pk::CVersionException>("m", "f", "F", 3); }, 0, "m",
         "N2pk17CVersionExceptionE at F:3: m"},
        {"rest", [] { return std::make_unique<pk::CRestHttpException>("m", "f", "F", 3); }, 0, "m",
         "N2pk18CRestHttpExceptionE at F:3: m"},
        {"rest unauthorized",
         [] { return std::make_unique<pk::CRestHttpUnauthorizedException>(std::string("m"), "f", "F", 3); }, 0, "m",
         "N2pk30CRestHttpUnauthorizedExceptionE at F:3: m"},
        {"rest too many",
         [] { return std::make_unique<pk::CRestHttpTooManyRequestsException>("Too Many Requests", 30, "f", "F", 3); },
         0, "Too Many Requests", "N2pk33CRestHttpTooManyRequestsExceptionE at F:3: Too Many Requests"},
        {"untrusted certificate",
         [] { return std::make_unique<CUntrustedCertException>("Untrusted certificate", "TUlJ", "f", "F", 3); }, 0,
         "Untrusted certificate", "23CUntrustedCertException at F:3: Untrusted certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = c.make();
        // The expected codes above are written as unsigned hexadecimal and cast, since those with
        // the top bit set are negative as int32_t. Several types share the code 0, so a code alone
        // does not identify the type.
        EXPECT_EQ(c.code, e->GetErrorCode());
        EXPECT_EQ(c.errorMessage, e->GetErrorMessage());
        // what() must return the same text as GetExceptionMessage, so handlers that know only
        // std::exception lose nothing.
        EXPECT_EQ(c.fullText, e->GetExceptionMessage());
        EXPECT_STREQ(c.fullText.c_str(), e->what());
    }
}

// Only the file name is kept, which keeps the directories of the build machine out of the message.
TEST(Exception, ThrowPlaceIsKept) {
    struct Case {
        const char* file;
        std::string stored;
    };
    // The cut is made after the last separator of either kind, so "a/b\c.cpp" and "a\b/c.cpp" both
    // leave c.cpp. A path that ends in a separator leaves an empty name.
    const std::vector<Case> cases = {
        {"/src/Common/PlatformKit/Convert.cpp", "Convert.cpp"},
        {"Convert.cpp", "Convert.cpp"},
        {"/src/dir/", ""},
        {"C:\\src\\Win.cpp", "Win.cpp"},
        {"a/b\\c.cpp", "c.cpp"},
        {"a\\b/c.cpp", "c.cpp"},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        pk::CInvalidOperationException e("m", "Fn", c.file, 12);
        EXPECT_EQ(c.stored, e.GetSourceFileName()) << (c.file ? c.file : "null");
        EXPECT_EQ("Fn", e.GetFunctionName());
        EXPECT_EQ(12, e.GetLine());
    }
    // Null texts must be stored as empty strings, so an exception can be built from missing
    // details without failing itself. The cast gives the null the type const char* for overload
    // resolution.
    pk::CException nulls(1, static_cast<const char*>(nullptr), nullptr, nullptr, 0);
    EXPECT_EQ("", nulls.GetErrorMessage());
    EXPECT_EQ("", nulls.GetFunctionName());
    // A null parameter name acts like an empty one: the message stays bare, without quotes or the
    // parameter suffix.
    pk::CArgumentException nullParameter(nullptr, "m", "f", "F", 1);
    EXPECT_EQ("m", nullParameter.GetErrorMessage());
    // The second argument serves twice, as the function name and inside the composed message.
    pk::CNotImplementedException notImplemented("Cls", "Method", "F", 1);
    EXPECT_EQ("Method", notImplemented.GetFunctionName());
    EXPECT_EQ("'Cls': the method 'Method' is not implemented", notImplemented.GetErrorMessage());
}

TEST(Exception, FieldsOfDerivedClasses) {
    pk::CRestHttpTooManyRequestsException tooMany("m", 42, "f", "F", 1);
    EXPECT_EQ(42, tooMany.GetRetryAfterSeconds());
    CUntrustedCertException untrusted("Untrusted certificate", "TUlJQg==", "f", "F", 1);
    EXPECT_EQ("TUlJQg==", untrusted.GetCertificate());
    // The parameter name comes first and the actual value second. Both are plain strings here, so
    // the compiler would not notice a swap; the different letters let the checks below do so.
    pk::CArgumentOutOfRangeException range("c", "z", "Character is not part of the base 16 alphabet", "HexToByte", "F",
                                           1);
    EXPECT_EQ("z", range.GetActualValue());
    EXPECT_EQ("c", range.GetParameterName());
}

// The pointers are compared, not the characters: a second call must hand out the same storage. A
// handler may therefore keep the result of what() while the exception lives, even if the text is
// requested again.
TEST(Exception, FullTextIsBuiltOnceAndCached) {
    pk::CTimeoutException e("late", "Wait", "F", 4);
    const char* first = e.what();
    const char* second = e.what();
    EXPECT_EQ(first, second);
    // Taking the address works because the getter returns a reference to the stored string, not a
    // copy.
    EXPECT_EQ(&e.GetExceptionMessage(), &e.GetExceptionMessage());
}

// Each throw must land in a handler for a base class. If a type no longer derived from it, the
// exception would leave the test body and GoogleTest would report a failure, so the empty handler
// is a check as well.
TEST(Exception, CatchableThroughTheFamily) {
    try {
        throw pk::CArgumentOutOfRangeException("p", "1", "m", "f", "F", 1);
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(static_cast<int32_t>(0x80070057u), e.GetErrorCode());
    }
    try {
        throw pk::CRestHttpUnauthorizedException("m", "f", "F", 1);
    } catch (const pk::CRestHttpException&) {
    }
    try {
        throw CUntrustedCertException("m", "c", "f", "F", 1);
    } catch (const std::exception& e) {
        EXPECT_STREQ("23CUntrustedCertException at F:1: m", e.what());
    }
}

// A member whose error text fails on demand, to reach the fallback text.
class CFlakyException : public pk::CException {
public:
    CFlakyException() : pk::CException(0, "fixed", "f", "F", 1) {}
    // GetExceptionMessage obtains the text through this virtual function, so the override can
    // break the formatting from inside.
    const std::string& GetErrorMessage() const override {
        if (fail) throw std::runtime_error("no text");
        return pk::CException::GetErrorMessage();
    }
    // Public and read on each call, so the test can end the failure on the same object.
    bool fail = true;
};

// A failure while the text is being built must not escape, since what() is noexcept and an
// exception leaving it would end the program. The fallback is not stored, so a later call can
// still produce the real text.
TEST(Exception, FormattingFailureGivesFixedTextAndIsNotCached) {
    CFlakyException e;
    EXPECT_EQ("<error formatting exception details>", e.GetExceptionMessage());
    EXPECT_STREQ("<error formatting exception details>", e.what());
    // From here the same object can format itself, which would show nothing new if the fallback
    // had been cached.
    e.fail = false;
    const std::string text = e.GetExceptionMessage();
    // Only the tail is searched for, because the class sits in an unnamed namespace and its type
    // name starts with a prefix that the compiler chooses.
    EXPECT_NE(std::string::npos, text.find("15CFlakyExceptionE at F:1: fixed")) << text;
    // EXPECT_EQ compares contents here, as one side is a std::string.
    EXPECT_EQ(text, e.what());
}

}  // namespace
