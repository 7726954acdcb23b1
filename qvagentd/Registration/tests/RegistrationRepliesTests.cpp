// The control replies of policy lists, registration and certificates, driven with plain arguments.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "qvagentd/Registration/RegistrationReplies.h"

namespace {

namespace replies = registrationreplies;

// A missing status key throws out of at() and fails the test, while a status that is not an
// integer reads as -1, a value no case expects.
int64_t RepliesStatus(const ns::Dictionary& reply) { return reply.at("status").int64Value().value_or(-1); }
std::string RepliesText(const ns::Dictionary& reply) { return *reply.at("description").string(); }

// The callback takes the console's place: it records the URL and authentication that policyList
// built and answers with the case's list. A selection counts only from 0 up to one less than the
// number of names. With two names, 1 gives "R&D", while 2, and -1 in the one-name list, give "<no
// policy>". An unusable selection is no failure, so the status stays 0 throughout.
TEST(RegistrationFrontReplies, PolicyListNamesEveryPolicyAndTheSelectionWhenItLiesInTheList) {
    struct Case {
        std::vector<std::string> names;
        int32_t selection;
        std::string description;
        std::string selected;
    };
    const std::vector<Case> cases = {
        {{"Sales", "R&D"}, 1, "Policy: Sales\nPolicy: R&D\nSelected Policy: R&D\n", "R&D"},
        {{"Sales", "R&D"}, 0, "Policy: Sales\nPolicy: R&D\nSelected Policy: Sales\n", "Sales"},
        {{"Sales", "R&D"}, 2, "Policy: Sales\nPolicy: R&D\nSelected Policy: <no policy>\n", "<no policy>"},
        {{"Sales"}, -1, "Policy: Sales\nSelected Policy: <no policy>\n", "<no policy>"},
        {{}, 0, "Selected Policy: <no policy>\n", "<no policy>"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so that a value captured for an earlier case cannot satisfy a
        // later one.
        std::string seenUrl, seenPassphrase;
        uint32_t seenType = 0;
        const auto reply = replies::policyList(
            "https://console.example", "the passphrase",
            [&](const pk::CUrl& url, const ak::registration::CRegistrationAuthentication& auth) {
                seenUrl = url.ToString();
                seenType = auth.type;
                // The passphrase travels in the authorizationCookie bytes, and the type field
                // tells it from a real cookie. It is copied out here because auth is only a
                // reference into the call.
                seenPassphrase.assign(auth.authorizationCookie.begin(), auth.authorizationCookie.end());
                return ak::registration::CAvailablePolicies{c.names, c.selection};
            });
        EXPECT_EQ(RepliesStatus(reply), 0);
        EXPECT_EQ(RepliesText(reply), c.description);
        EXPECT_EQ(*reply.at("Selected Policy").string(), c.selected);
        // ASSERT rather than EXPECT, since the next line dereferences the array. The case without
        // names needs the key too, holding an empty array.
        ASSERT_TRUE(reply.at("Policy List").array());
        EXPECT_EQ(reply.at("Policy List").array()->size(), c.names.size());
        EXPECT_EQ(seenType, ak::registration::CRegistrationAuthentication::kSharedPassphrase);
        EXPECT_EQ(seenPassphrase, "the passphrase");
        // rfind with position 0 is a prefix test: whatever policyList appends to the address is
        // left open.
        EXPECT_EQ(seenUrl.rfind("https://console.example", 0), 0u) << seenUrl;
    }
}

// Each case throws from inside the callback, and policyList must turn that into a reply instead of
// letting it escape. The four throws cover the certificate exception, a PlatformKit exception, a
// standard one and a thrown int, which has no text of its own and so gets the fixed sentence.
TEST(RegistrationFrontReplies, PolicyListFailuresAnswerStatusOneWithTheirText) {
    struct Case {
        std::function<void()> fail;
        std::string description;
        // Whether the reply must carry the refused certificate under "Certificate".
        bool certificate;
    };
    const std::vector<Case> cases = {
        {[] { throw CUntrustedCertException("chain refused", "MIIBcert", "f", "file", 1); }, "Untrusted certificate",
         true},
        {[] { throw pk::CInvalidOperationException("Registration failed (404)", "f", "file", 1); },
         "Registration failed (404)", false},
        {[] { throw std::runtime_error("plain failure"); }, "plain failure", false},
        {[] { throw 7; }, "Unknown error occurred gathering data.", false},
    };
    for (const auto& c : cases) {
        // The return after fail() is not reached in these cases, but it gives the lambda the
        // result type policyList needs.
        const auto reply = replies::policyList("https://c.example", "p", [&](const auto&, const auto&) {
            c.fail();
            return ak::registration::CAvailablePolicies{};
        });
        EXPECT_EQ(RepliesStatus(reply), 1);
        EXPECT_EQ(RepliesText(reply), c.description);
        // Checks both ways: the key must be absent for the other failures, not merely empty.
        EXPECT_EQ(reply.count("Certificate") != 0, c.certificate);
        if (c.certificate) {
            EXPECT_EQ(*reply.at("Certificate").string(), "MIIBcert");
        }
        // A failed reply has no list at all, which keeps it apart from a console that offers zero
        // policies.
        EXPECT_EQ(reply.count("Policy List"), 0u);
    }
}

// Mode 1 must run the first callback, mode 3 the second, and modes 0 and 2 neither. A caller who
// is no administrator is refused before either runs, even though that case's callback would have
// succeeded.
TEST(RegistrationFrontReplies, RegistrationChoosesByModeAndRefusesNonAdministrators) {
    const auto failed = ns::Error::make("com.brellix.bxAgent.Registration", 101, "console said no");
    // Builds an error whose own text is "all failed" and whose single underlying error carries the
    // given cause.
    const auto withCause = [](std::string cause) {
        return ns::Error::make("com.brellix.bxAgent.Registration", 101,
                               ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), ns::Value("all failed")}},
                               {ns::Error::make("com.brellix.bxAgent.Registration", 101, cause)});
    };
    // A character that starts at the limit is kept whole.
    const std::string longCause = std::string(511, 'y') + "\xC3\xA9" + std::string(100, 'z');
    // result and error are what the chosen callback hands back; called names the callback that
    // must have run, empty for none.
    struct Case {
        bool admin;
        int32_t mode;
        bool result;
        ns::ErrorPtr error;
        std::string called;
        int64_t status;
        std::string description;
    };
    // False without an error means different things by mode: provisional registration with status
    // 0 in mode 1, an unknown error with status 1 in mode 3. In a cause, each control character
    // becomes one space, so CR LF leaves two. The long cause has 511 one-byte letters, then a
    // two-byte character at offsets 511 and 512: it is kept whole, giving 513 bytes, and the 100
    // letters after it are cut.
    const std::vector<Case> cases = {
        {false, 1, true, nullptr, "", 1, "Operation not permitted. Agent registration requires Admin privileges."},
        {true, 1, true, nullptr, "first", 0, "Agent is fully registered"},
        {true, 1, false, nullptr, "first", 0, "Agent is provisionally registered"},
        {true, 1, false, failed, "first", 1, "console said no"},
        // The last attempt's cause on a line of its own, on one line whatever the console answered.
        {true, 1, false, withCause("refused"), "first", 1, "all failed\nCause: refused"},
        {true, 1, false, withCause("a\r\nb\x1b[2Jc\x7f"), "first", 1, "all failed\nCause: a  b [2Jc "},
        {true, 1, false, withCause(longCause), "first", 1, "all failed\nCause: " + longCause.substr(0, 513)},
        {true, 3, true, nullptr, "again", 0, "Agent is ready for re-registration"},
        {true, 3, false, failed, "again", 1, "An error occurred preparing for re-registration: console said no"},
        {true, 3, false, nullptr, "again", 1, "An unknown error occurred preparing for re-registration."},
        {true, 2, true, nullptr, "", 1, "Agent could not be registered."},
        {true, 0, true, nullptr, "", 1, "Agent could not be registered."},
    };
    for (const auto& c : cases) {
        std::string called;
        const auto call = [&](const char* name) {
            // name is captured by value because it is a parameter of call, which has returned by
            // the time this inner lambda runs. The case and called outlive it and are taken by
            // reference.
            return [&, name](ns::ErrorPtr* error) {
                called = name;
                *error = c.error;
                return c.result;
            };
        };
        const auto reply = replies::registerAgent(c.admin, c.mode, call("first"), call("again"));
        EXPECT_EQ(called, c.called) << c.description;
        EXPECT_EQ(RepliesStatus(reply), c.status) << c.description;
        EXPECT_EQ(RepliesText(reply), c.description);
    }
}

// Makes the -60007 error with the failed step named in its user info. With onUnderlying it is
// wrapped in an outer error of the same domain and code that names no step, so the reply has to
// search the underlying errors to find it.
ns::ErrorPtr RepliesTrustError(bool onUnderlying, std::optional<std::string> commonName) {
    ns::Dictionary info{{std::string(ns::NSLocalizedFailureErrorKey), ns::Value("SecTrustSettingsSetTrustSettings")},
                        {std::string(ns::NSLocalizedDescriptionKey), ns::Value("trust needs a user")}};
    // Without a name the details key is left out entirely, which leads to the general text.
    if (commonName)
        info["BXAdditionalDetails"] = ns::Value(ns::Dictionary{{"CertificateCommonName", ns::Value(*commonName)}});
    const auto trust = ns::Error::make(kCertificateStoreErrorDomain, -60007, info);
    if (!onUnderlying) return trust;
    return bxErrorWithDomain(kCertificateStoreErrorDomain, -60007,
                             ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), ns::Value("import step")}},
                             std::vector<ns::ErrorPtr>{trust});
}

// Success answers 0, code -25299 answers 2, code -60007 answers 3, and the other failures answer
// 1, including one without an error object.
TEST(RegistrationFrontReplies, CertificateImportAnswersByTheErrorCode) {
    struct Case {
        bool added;
        ns::ErrorPtr error;
        int64_t status;
        std::string description;
    };
    const std::string manual = "Could not set trust for certificate. Please set trust manually in system keychain.";
    // The last case has code -60007 but no failed step in its user info: the status is still 3,
    // yet the error's own text is kept instead of the advice to set trust manually.
    const std::vector<Case> cases = {
        {true, nullptr, 0, "Certificate was added."},
        {false, nullptr, 1, "unknown error"},
        {false, ns::Error::make(kCertificateStoreErrorDomain, -25299, "already there"), 2, "already there"},
        {false, ns::Error::make(kCertificateStoreErrorDomain, -25300, "gone"), 1, "gone"},
        {false, RepliesTrustError(false, "Example Root"), 3,
         "Could not set trust for certificate. Please set trust for certificate 'Example Root' manually in system "
         "keychain."},
        {false, RepliesTrustError(true, "Example Root"), 3,
         "Could not set trust for certificate. Please set trust for certificate 'Example Root' manually in system "
         "keychain."},
        {false, RepliesTrustError(false, std::nullopt), 3, manual},
        {false, ns::Error::make(kCertificateStoreErrorDomain, -60007, "no trust step named"), 3, "no trust step named"},
    };
    for (const auto& c : cases) {
        const auto reply = replies::addCertificateReply(c.added, c.error);
        EXPECT_EQ(RepliesStatus(reply), c.status) << c.description;
        EXPECT_EQ(RepliesText(reply), c.description);
    }
}

TEST(RegistrationFrontReplies, CertificateChangesRefuseNonAdministratorsWithTheRegistrationText) {
    for (const auto& reply :
         {replies::addCertificate(false, ns::Data{1, 2, 3}), replies::removeCertificate(false, "1F")}) {
        EXPECT_EQ(RepliesStatus(reply), 1);
        EXPECT_EQ(RepliesText(reply), "Operation not permitted. Agent registration requires Admin privileges.");
    }
}

// This test program has no secure store service beside it: the call fails without an error.
TEST(RegistrationFrontReplies, CertificateChangesWithTheServiceUnreachableAnswerUnknownError) {
    // Being an administrator gets both calls past the refusal and on to the service. With neither
    // success nor an error coming back, they end in the same fallback text as a plain false with a
    // null error.
    for (const auto& reply :
         {replies::addCertificate(true, ns::Data{0x30, 0x03}), replies::removeCertificate(true, "1F")}) {
        EXPECT_EQ(RepliesStatus(reply), 1);
        EXPECT_EQ(RepliesText(reply), "unknown error");
    }
}

}  // namespace
