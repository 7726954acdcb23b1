/*
 * Checks how ns::Error builds its texts and survives encoding. The description tests go from the
 * default sentence, made of domain and code, to a given text that takes its place and to the
 * system's text for an errno. The last test sends an error with nested user info and underlying
 * errors through a binary property list and compares the result with the original.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/PropertyList.h"

// The \x99 escape ends at the "t" because that is not a hex digit; a letter from a to f there
// would be taken into the escape.
TEST(Error, DefaultLocalizedDescriptionNamesDomainAndCode) {
    // U+2019 in UTF-8 is E2 80 99.
    EXPECT_EQ(ns::Error(std::string(ns::NSCocoaErrorDomain), 4097).localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (NSCocoaErrorDomain error 4097.)");
    EXPECT_EQ(ns::Error::make(ns::NSOSStatusErrorDomain, -25300)->localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (NSOSStatusErrorDomain error -25300.)");
    // A description that is not a string does not count.
    EXPECT_EQ(ns::Error::make("com.example", 1, ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), 5}})
                  ->localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (com.example error 1.)");
}

TEST(Error, GivenDescriptionWins) {
    auto e = ns::Error::make("com.brellix.security", -2070, "CSR creation failed");
    EXPECT_EQ(e->localizedDescription(), "CSR creation failed");
    EXPECT_EQ(e->description(),
              "Error Domain=com.brellix.security Code=-2070 \"CSR creation failed\" "
              "UserInfo={NSLocalizedDescription=CSR creation failed}");
    // Without user info the UserInfo part is left out altogether, and the quoted text falls back
    // to the default sentence.
    EXPECT_EQ(ns::Error::make("d", 1)->description(),
              "Error Domain=d Code=1 \"The operation couldn\xE2\x80\x99t be completed. (d error 1.)\"");
}

TEST(Error, PosixErrorsCarryTheSystemText) {
    auto e = ns::Error::posix(ENOENT);
    EXPECT_EQ(e->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(e->code(), ENOENT);
    EXPECT_EQ(e->localizedDescription(), "No such file or directory");
}

// The outer error carries two underlying errors and a dictionary within its user info, so the
// comparison covers nested values as well as domain and code.
TEST(Error, EncodedErrorsTravelThroughABinaryPropertyList) {
    auto inner = ns::Error::make(ns::NSOSStatusErrorDomain, -25300, "not found");
    auto outer = ns::Error::make(
        "com.brellix.security", -60007,
        ns::Dictionary{{std::string(ns::NSLocalizedFailureErrorKey), "SecTrustSettingsSetTrustSettings"},
                       {"BXAdditionalDetails", ns::Dictionary{{"CertificateCommonName", "cn"}}}},
        {inner, ns::Error::posix(EPERM)});
    auto bytes = ns::PropertyListSerialization::dataWithPropertyList(outer->encode(), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    auto back = ns::PropertyListSerialization::propertyListWithData(*bytes);
    ASSERT_TRUE(back);
    auto decoded = ns::Error::decode(*back);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *outer);
    // Stops the test on a wrong count, since the next line indexes the first element.
    ASSERT_EQ(decoded->underlyingErrors().size(), 2u);
    EXPECT_EQ(decoded->underlyingErrors()[0]->code(), -25300);

    // Input that is not an encoded error, or lacks a required field, decodes to a null pointer.
    EXPECT_EQ(ns::Error::decode(ns::Value("x")), nullptr);
    EXPECT_EQ(ns::Error::decode(ns::CodedObject{"NSError", {{"NSDomain", "d"}}}), nullptr);  // no code
}
