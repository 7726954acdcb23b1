#include <gtest/gtest.h>

#include <mutex>

#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestPki.h"

namespace {

using pk::crypto::CCertificateStoreError;
using pk::crypto::CertificateStoreErrorOut;
using pk::update::CCertificateConfiguration;

// Log lines of this process: "<category> <annotated line>".
struct Logs {
    // Guards lines: the logging callback appends under it and contains() reads under it, so the
    // two may run on different threads.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The line must begin with the category and one space, so "Certificate" does not match a line
    // whose category merely starts with that word. The text may stand anywhere in the line because
    // the log adds its own annotations around the message.
    bool contains(const std::string& category, const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.rfind(category + " ", 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    }
};
// The program's lines from the first use on (made in main's time: the program's context exists then).
Logs& logs() {
    // Declared before the capture flag so that the list exists when the callback is installed. It
    // has static storage, which is why the lambdas below can use it without capturing it.
    static Logs instance;
    // The initializer of a local static runs once, so the logging facility is installed a single
    // time however many tests call logs().
    static const bool captured = [] {
        bxtest::useFixedLog(std::nullopt, 4, false);
        bxtest::programContext().log().setCustomLoggingFacility([](std::uint8_t, std::optional<std::string_view>,
                                                                   std::optional<std::string_view> category,
                                                                   std::string_view message) {
            // A line without a category is stored under "-", which keeps the "<category> <line>"
            // form that contains() relies on.
            std::lock_guard lock(instance.mutex);
            instance.lines.push_back(std::string(category.value_or("-")) + " " + std::string(message));
        });
        return true;
    }();
    (void)captured;
    return instance;
}

// The secure store as the configuration sees it: one scripted trust answer, every call recorded.
struct Script {
    // An empty setting together with an empty error plays the case in which the service could not
    // be asked at all.
    std::optional<uint32_t> setting;
    std::optional<CCertificateStoreError> error;
    // Kept in call order with the arguments in the text, so one comparison checks the order, the
    // number and the content of the calls.
    std::vector<std::string> calls;
};

class ScriptedServices final : public pk::crypto::ICertificateStoreServices {
public:
    // Only a reference is kept, so the script must outlive the services.
    explicit ScriptedServices(Script& script) : script_(script) {}
    bool AddCertificate(const std::string&, CertificateStoreErrorOut) override { return record("AddCertificate"); }
    bool SetCertificate(const std::string& text, const std::string& usageType, CertificateStoreErrorOut) override {
        return record("SetCertificate " + usageType + " " + text);
    }
    std::optional<std::vector<uint8_t>> GetCertificateByUsageType(const std::string&,
                                                                  CertificateStoreErrorOut) override {
        record("GetCertificateByUsageType");
        return std::nullopt;
    }
    bool DeleteCertificateByUsageType(const std::string&, CertificateStoreErrorOut) override {
        return record("Delete");
    }
    bool CertificateExistsForUsageType(const std::string&, CertificateStoreErrorOut) override {
        return record("Exists");
    }
    std::optional<std::string> CreateAgentCertificationRequest(const std::string&, CertificateStoreErrorOut) override {
        record("Request");
        return std::nullopt;
    }
    bool DeleteCertificateMatchingFingerprint(const std::string& thumbprint, CertificateStoreErrorOut error) override {
        // The suffix appears only if the caller passed a place for the error, so an expected text
        // without it also proves that none was passed.
        return record("DeleteCertificateMatchingFingerprint " + thumbprint + (error ? " with error" : ""));
    }
    bool SetTrust(uint32_t setting, const std::string& thumbprint, CertificateStoreErrorOut error) override {
        return record("SetTrust " + std::to_string(setting) + " " + thumbprint + (error ? " with error" : ""));
    }
    std::optional<uint32_t> GetTrustSettingForCertificateMatchingName(const std::string& name,
                                                                      const std::string& serial,
                                                                      CertificateStoreErrorOut error) override {
        record("GetTrustSetting " + name + " " + serial);
        // The scripted error is copied even when it is empty, so the caller's variable ends up
        // holding this answer and not an earlier one.
        if (error) *error = script_.error;
        return script_.setting;
    }

private:
    // Reports success for every recorded call, so failure paths are reached only through the
    // scripted setting and error of the trust query.
    bool record(std::string call) {
        script_.calls.push_back(std::move(call));
        return true;
    }
    Script& script_;
};

class CertificateConfigurationTest : public ::testing::Test {
protected:
    // Starts the log capture before the test body runs; a line logged before the first call of
    // logs() is not in the list.
    void SetUp() override { logs(); }
    Script script_;
    // Members are initialized in declaration order, so script_ must stay above this line for the
    // reference to bind to a finished object.
    ScriptedServices services_{script_};
    testpki::Cert cert_ = [] {
        auto form = testpki::specFor("Issuing CA", true);
        // The two bytes are chosen for their text: "0a 1b" shows the leading zero, the lower-case
        // letters and the space between bytes.
        form.serial = {0x0a, 0x1b};
        return testpki::makeCert(form, testpki::rsaKey(1024));
    }();
};

TEST_F(CertificateConfigurationTest, AsksTheServiceByCommonNameAndLowerCaseSerialNumberText) {
    // With this error and no setting the certificate counts as not held, so the answer is false
    // and adding it would be allowed.
    script_.error = CCertificateStoreError{-25300, "not found"};
    EXPECT_FALSE(CCertificateConfiguration::IsNotTrusted(pk::crypto::CCertificate(cert_.der), services_));
    ASSERT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(script_.calls[0], "GetTrustSetting Issuing CA 0a 1b");
}

TEST_F(CertificateConfigurationTest, DecidesTrustFromTheAnswerOfTheSecureStore) {
    // Each row gives a setting, an error code or neither. A setting decides by itself: 0 lets the
    // certificate in, while 1 and 3 keep it out. Without a setting the code decides, and the row
    // with neither expects a refusal, so an unanswered question counts as not trusted.
    const struct {
        std::optional<uint32_t> setting;
        std::optional<int64_t> code;
        bool notTrusted;
    } cases[] = {
        {0u, std::nullopt, false},                                          // held without trust settings: replaced
        {1u, std::nullopt, true},                                           // held with trust settings
        {3u, std::nullopt, true},           {std::nullopt, -25300, false},  // not held
        {std::nullopt, -25245, false},                                      // no trust settings
        {std::nullopt, -25263, false},      {std::nullopt, -25294, true},   // no keychain
        {std::nullopt, -4, true},                                           // any other failure
        {std::nullopt, std::nullopt, true},                                 // the service could not be asked
    };
    for (const auto& c : cases) {
        script_.setting = c.setting;
        // Without the reset, the last row would still carry -4 from the row before it and would
        // not test the case of no answer.
        script_.error.reset();
        if (c.code) script_.error = CCertificateStoreError{*c.code, "Error " + std::to_string(*c.code)};
        EXPECT_EQ(CCertificateConfiguration::IsNotTrusted(pk::crypto::CCertificate(cert_.der), services_), c.notTrusted)
            << (c.setting ? "setting " + std::to_string(*c.setting) : "error " + std::to_string(c.code.value_or(0)));
    }
    // The tail of each expected line is the description built in the loop, so these checks tie the
    // -25294 row and the -4 row to two different messages.
    EXPECT_TRUE(logs().contains("Certificate", "No Keyhold (keychain) access Error -25294"));
    EXPECT_TRUE(logs().contains("Certificate", "Certificate cannot be trusted Error -4"));
}

TEST_F(CertificateConfigurationTest, AddsUnderTheStoreNameOnlyWhenAllowedAndTrusted) {
    // This answer means not held, so the add goes through and two calls are recorded: the trust
    // query, then the store write.
    script_.error = CCertificateStoreError{-25300, "not found"};
    const pk::crypto::CCertificate cert(cert_.der);
    CCertificateConfiguration::AddCertificate(cert, "CA", services_);
    ASSERT_EQ(script_.calls.size(), 2u);
    EXPECT_EQ(script_.calls[1], "SetCertificate CA " + cert.ToString());

    script_.calls.clear();
    // The store name is compared with regard to case and before the trust query: "Root" is refused
    // and the store is not called at all.
    CCertificateConfiguration::AddCertificate(cert, "Root", services_);
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_TRUE(logs().contains("Certificate", "Invalid storename 'Root'. Request ignored."));

    // The error is cleared and the setting becomes 1, which turns the same certificate into one
    // held with trust settings.
    script_.error.reset();
    script_.setting = 1;
    CCertificateConfiguration::AddCertificate(cert, "ROOT", services_);
    ASSERT_EQ(script_.calls.size(), 1u);  // asked, not added
    EXPECT_TRUE(logs().contains("Certificate", "Attempt to add a not trusted certificate '" + cert.GetThumbprint() +
                                                   "' to store 'ROOT'. Request ignored."));
}

TEST_F(CertificateConfigurationTest, DeleteAndDistrustGoByThumbprintAndLeaveFailuresToTheServicesLog) {
    // Neither store name is "ROOT" or "CA", yet both calls reach the store, unlike in
    // AddCertificate where the name is checked.
    CCertificateConfiguration::DeleteCertificate("ABCD", "ignored", services_);
    CCertificateConfiguration::DoNotTrustCertificate("EF01", "ignored too", services_);
    // The 3 is kTrustResultDeny, and the thumbprints arrive exactly as they were given.
    EXPECT_EQ(script_.calls,
              (std::vector<std::string>{"DeleteCertificateMatchingFingerprint ABCD", "SetTrust 3 EF01"}));
}

}  // namespace
