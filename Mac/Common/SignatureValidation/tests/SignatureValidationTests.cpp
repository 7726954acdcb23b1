/*
 * Runs the signature validation on files signed with certificates made for the test. The fixture
 * builds three families of certificates, makes just one root an anchor, and captures log lines so
 * that tests can check both the verdict and what was logged. Tests create files with program or
 * signedBy, call the validation, and then drain the captured lines with takeLines. Draining at the
 * right moment matters, because signing and earlier calls may have logged too.
 */
#include "Mac/Common/SignatureValidation/SignatureValidation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;
using bxtest::TestCertificate;

// One captured log message; a message without a category is stored with an empty one and so is not
// found by logged or traced.
struct Line {
    std::string category;
    std::string message;
};

class SignatureValidationTest : public ::testing::Test {
protected:
    // The names overlap on purpose: the trusted leaf, the leaf under the other root and the
    // self-made certificate share one common name, so a name alone cannot explain a different
    // verdict. Each issuer is passed by address and has to be constructed before the certificate
    // it signs.
    SignatureValidationTest()
        : root_({"Brellix Test Root", "Brellix", "", ""}, nullptr, true),
          intermediate_({"Brellix Test Intermediate", "Brellix", "", ""}, &root_, true),
          leaf_({"Brellix Test Developer", "Brellix", std::string(kAgentTeamIdentifier),
                 std::string(kAgentTeamIdentifier)},
                &intermediate_, false),
          otherRoot_({"Other Root", "Other", "", ""}, nullptr, true),
          otherLeaf_({"Brellix Test Developer", "Other", "", ""}, &otherRoot_, false),
          selfMade_({"Brellix Test Developer", "Brellix", std::string(kAgentTeamIdentifier), ""}, nullptr, false) {}

    void SetUp() override {
        // Only root_ becomes an anchor; chains ending in otherRoot_ or in the self-made
        // certificate must therefore fail.
        bxtest::writeAnchors(dir_.path() / "anchors", {&root_});
        ::setenv("BX_CODESIGN_ANCHORS_DIR", (dir_.path() / "anchors").c_str(), 1);
        bxtest::useFixedLog(std::string("test.signaturevalidation"), 5, true);
        // The tests look for enter and exit traces, which need trace logging switched on.
        bxtest::programContext().log().setTraceLoggingEnabled(true);
        bxtest::programContext().log().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view> category,
                                                                       std::string_view message) {
            // Shares its lock with takeLines, so a message may arrive from another thread while a
            // test drains the lines.
            std::lock_guard guard(m_lock);
            m_lines.push_back({category ? std::string(*category) : "", std::string(message)});
        });
        trusted_ = bxtest::writeSigningFiles(dir_.path(), "trusted", leaf_, {&intermediate_, &root_});
    }

    void TearDown() override {
        // The facility holds a pointer to this fixture, so it has to be removed before the fixture
        // is destroyed.
        bxtest::programContext().log().setCustomLoggingFacility(nullptr);
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
    }

    // Any bytes can carry a signature; a program image is not needed to judge one.
    fs::path program(const std::string& name) {
        fs::path path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << "program image of " << name << std::string(5000, '\x90');
        return path;
    }

    // Starts from the same kind of file as program, so a signed and an unsigned file differ by
    // their name and the signing step.
    fs::path signedBy(const std::string& name, const bxtest::SigningFiles& files) {
        fs::path path = program(name);
        codesign::signFile(path.string(), "com.brellix.test", files.key, files.chain);
        return path;
    }

    std::vector<Line> takeLines() {
        std::lock_guard guard(m_lock);
        // Hands the lines over and leaves the store empty, so the next call returns just what was
        // logged in between.
        return std::exchange(m_lines, {});
    }

    bool logged(const std::vector<Line>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.category == "SignatureValidation" && line.message.find(text) != std::string::npos) return true;
        return false;
    }

    // A trace line of the given marker whose message ends with the text.
    bool traced(const std::vector<Line>& lines, const std::string& marker, const std::string& end) {
        // The length is compared first, as the subtraction of unsigned sizes would wrap around for
        // a message shorter than the wanted ending.
        for (const auto& line : lines)
            if (line.category == "SignatureValidation" && line.message.find(marker) != std::string::npos &&
                line.message.size() >= end.size() &&
                line.message.compare(line.message.size() - end.size(), end.size(), end) == 0)
                return true;
        return false;
    }

    bxtest::TempDir dir_{"signaturevalidation"};
    // Members are constructed in this order, whatever the initializer list says: each root must
    // stay ahead of the certificates it issues.
    TestCertificate root_, intermediate_, leaf_, otherRoot_, otherLeaf_, selfMade_;
    bxtest::SigningFiles trusted_;
    std::mutex m_lock;
    std::vector<Line> m_lines;
};

// Each case pairs a file with a rule. Files are prepared once and shared by the cases, which only
// read them.
TEST_F(SignatureValidationTest, SignerRule) {
    const fs::path good = signedBy("good", trusted_);
    const fs::path unsignedFile = program("unsigned");
    const fs::path tampered = signedBy("tampered", trusted_);
    {
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        // One byte near the start is replaced after signing and the length stays the same, so the
        // check has to notice changed content.
        f.seekp(3);
        f.put('X');
    }
    // This chain is complete and ends in a root of its own, but that root is not among the
    // anchors.
    const fs::path untrusted =
        signedBy("untrusted", bxtest::writeSigningFiles(dir_.path(), "other", otherLeaf_, {&otherRoot_}));
    const fs::path selfMade = signedBy("selfmade", bxtest::writeSigningFiles(dir_.path(), "self", selfMade_, {}));

    struct Case {
        const char* name;
        const fs::path* file;
        bool trustAny;
        std::vector<std::string> signers;
        bool expected;
    };
    // The good file is accepted by the name of any of its three certificates. "Brellix Test"
    // begins all three names and must still fail, which proves whole-name comparison. The last
    // four rows show that neither "any signer" nor a matching name rescues a file whose signature
    // does not pass.
    const Case cases[] = {
        {"any signer", &good, true, {}, true},
        {"leaf name", &good, false, {"Brellix Test Developer"}, true},
        {"intermediate name", &good, false, {"Brellix Test Intermediate"}, true},
        {"root name among others", &good, false, {"Someone Else", "Brellix Test Root"}, true},
        {"name in other letter case", &good, false, {"brellix test root", "BRELLIX TEST DEVELOPER"}, false},
        {"name of no certificate", &good, false, {"Brellix Test"}, false},
        {"empty list", &good, false, {}, false},
        {"unsigned, any signer", &unsignedFile, true, {}, false},
        {"changed after signing, any signer", &tampered, true, {"Brellix Test Developer"}, false},
        {"untrusted root, any signer", &untrusted, true, {}, false},
        {"self-made certificate with a trusted name", &selfMade, false, {"Brellix Test Developer"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what signing or the previous case logged, so the checks below see this case alone.
        takeLines();
        EXPECT_EQ(IsSignatureValid(ns::URL::fileURLWithPath(c.file->string()), c.trustAny, c.signers), c.expected);
        const auto lines = takeLines();
        // The error line must appear exactly when the file is refused; logging it for an accepted
        // file fails the test as well.
        EXPECT_EQ(logged(lines, "Unable to verify code signature for " + c.file->string() + "."), !c.expected);
        EXPECT_TRUE(traced(lines, "[<-]", c.expected ? " True" : " False"));
    }
}

// The flag may come as text, boolean or integer, so every form has to lead to the right verdict on
// one and the same good file.
TEST_F(SignatureValidationTest, TrustAnySignerAsTheUpdaterWritesIt) {
    const fs::path good = signedBy("good", trusted_);
    struct Case {
        ns::Value trustAny;
        bool expected;
    };
    // "true" counts because it begins with 't'; "maybe" begins with a letter that does not count.
    const Case cases[] = {
        {ns::Value("YES"), true},      {ns::Value("NO"), false},  {ns::Value(true), true}, {ns::Value(false), false},
        {ns::Value(int64_t{1}), true}, {ns::Value("true"), true}, {ns::Value(), false},    {ns::Value("maybe"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trustAny.description());
        // No certificate of the chain is called "Nobody", so a true verdict can only come from the
        // flag.
        ns::Dictionary rule{{"TrustedSigners", ns::Array{ns::Value("Nobody")}}};
        // An empty value stands for a rule without the key, so the key is left out instead of
        // being stored empty.
        if (!c.trustAny.isEmpty()) rule["TrustAnySigner"] = c.trustAny;
        EngineUpdatePackageDetails details{"Key", ns::Value(ns::URL::fileURLWithPath(good.string())), "Engine",
                                           ns::Value(rule), "1.0"};
        EXPECT_EQ(SignatureValidation::isSignatureValid(details), c.expected);
    }
    // Only the URL and the rule are read; without a URL nothing is valid.
    EXPECT_FALSE(SignatureValidation::isSignatureValid({{}, {}, {}, ns::Dictionary{{"TrustAnySigner", "YES"}}, {}}));
}

// Follows the chain itself, then the ways of getting none, and last the timing messages.
TEST_F(SignatureValidationTest, ChainFailuresAndTimings) {
    const fs::path good = signedBy("good", trusted_);
    const ns::URL goodURL = ns::URL::fileURLWithPath(good.string());
    const auto chain = SignatureValidation::fetchSigningCertificateChain(&goodURL);
    // An assertion that ends the test, because the lines below index the chain.
    ASSERT_EQ(chain.size(), 3u);
    const std::string team(kAgentTeamIdentifier);
    // The order is signer, intermediate, root. The intermediate was made with empty texts for its
    // last two subject values, and these read back as nil.
    EXPECT_EQ(chain[0]->description(), "SigningCertInfo{commonName='Brellix Test Developer', uid='" + team +
                                           "', org='Brellix', ou='" + team + "'}");
    EXPECT_EQ(chain[1]->description(),
              "SigningCertInfo{commonName='Brellix Test Intermediate', uid=nil, org='Brellix', ou=nil}");
    EXPECT_EQ(chain[2]->commonName(), "Brellix Test Root");
    auto lines = takeLines();
    EXPECT_TRUE(logged(lines, "SecStaticCodeCheckValidity took"));
    // The enter trace ends with the path that was asked for.
    EXPECT_TRUE(traced(lines, "[->]", " " + good.string()));

    EXPECT_TRUE(SignatureValidation::fetchSigningCertificateChain(nullptr).empty());
    const fs::path unsignedFile = program("unsigned");
    const ns::URL unsignedURL = ns::URL::fileURLWithPath(unsignedFile.string());
    EXPECT_TRUE(SignatureValidation::fetchSigningCertificateChain(&unsignedURL).empty());
    // Covers both the nil call and the unsigned file; the nil call returns before anything could
    // be checked.
    lines = takeLines();
    // The "[{" after the code shows that the error's user info was added to the message.
    EXPECT_TRUE(logged(lines, "code object is not signed at all (-67062) [{"));
    const fs::path missing = dir_.path() / "missing";
    const ns::URL missingURL = ns::URL::fileURLWithPath(missing.string());
    EXPECT_TRUE(SignatureValidation::fetchSigningCertificateChain(&missingURL).empty());
    EXPECT_TRUE(logged(takeLines(), "the code on disk does not exist (-67068)"));

    // Just the log matters here, so the verdict is ignored. The message carries the file name
    // "good" without its directory.
    IsSignatureValid(ns::URL::fileURLWithPath(good.string()), true, {});
    EXPECT_TRUE(logged(takeLines(), "signature validation of good took"));
}

// A null certificate and an unreadable one both give no record, whereas a record made directly
// starts with all fields nil.
TEST_F(SignatureValidationTest, CertInfoOfUnreadableCertificates) {
    EXPECT_FALSE(SigningCertInfo::signingCertInfoWithSecCertificate(nullptr));
    // A certificate object over bytes that do not parse: logged at debug level, no info.
    auto broken = std::make_shared<const sec::SecCertificate>(ns::Data{1, 2, 3});
    takeLines();
    EXPECT_FALSE(SigningCertInfo::signingCertInfoWithSecCertificate(broken));
    EXPECT_TRUE(logged(takeLines(), "Error obtaining code signing cert info for <cert(unreadable)>"));
    SigningCertInfo empty;
    EXPECT_EQ(empty.description(), "SigningCertInfo{commonName=nil, uid=nil, org=nil, ou=nil}");
}

}  // namespace
