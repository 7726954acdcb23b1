/*
 * Turns a subject name into a certificate request, first as PEM text in a dictionary and then as
 * bare Base64 for the caller. CertificateUtilities::createCSR hands its clock to a CSRMaker, which
 * catches every std::exception, logs its text and answers with an error entry instead. The caller
 * therefore sees one fixed error whichever step threw, and the cause stands only in the log.
 */
#include "Keyhold/Service/CertificateUtilities.h"

#include <exception>
#include <stdexcept>

#include "Common/PlatformKit/core/Convert.h"
#include "Keyhold/Encoding/NanoDER.h"
#include "Keyhold/Service/NanoIssuer.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Logging/LumoUtility.h"

namespace {

constexpr const char* kRequestKey = "Certificate Request";
constexpr const char* kFailed = "CSR creation failed";

}  // namespace

// Steps through the Base64 64 characters at a time; substr shortens the last line by itself. 100
// bytes of DER give 136 characters, so lines of 64, 64 and 8, while empty DER gives just the two
// armour lines.
std::string pemText(const std::string& label, const ns::Data& der) {
    const std::string body = pk::CConvert::ToBase64String(der);
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) text += body.substr(at, 64) + "\n";
    return text + "-----END " + label + "-----\n";
}

ns::Dictionary CSRMaker::createWithSubjectName(const std::string& subjectName, const std::string& organizationalUnit,
                                               const std::string& subjectAltName, const sec::SecKeychainRef& keychain) {
    try {
        // Refused before a key is made: an empty name names no agent.
        if (subjectName.empty()) throw std::invalid_argument("the subject name is empty");
        const NanoDER name =
            NanoPKI::name({NanoPKI::commonName(subjectName), NanoPKI::organizationalUnit(organizationalUnit)});
        const ns::Data request =
            NanoCSRMaker::makeRequest(name, kKeySize, subjectName, subjectAltName, keychain, clock_());
        return {{kRequestKey, ns::Value(pemText("CERTIFICATE REQUEST", request))}};
    } catch (const std::exception& e) {
        writeToLog(BXLogCategoryKeychain, BXLogLevelError, __FILE__, __LINE__, __func__, "%s: %s", kFailed,
                   std::string(e.what()));
        return {{"Error", ns::Value(kFailed)}};
    }
}

std::optional<std::string> CertificateUtilities::createCSR(const std::string& subject,
                                                           const sec::SecKeychainRef& keychain, ns::ErrorPtr* error) {
    const ns::Dictionary result =
        CSRMaker(clock_).createWithSubjectName(subject, kOrganizationalUnit, subject, keychain);
    // The error dictionary has no request entry, so a failed request falls through to the error
    // below.
    if (auto it = result.find(kRequestKey); it != result.end() && it->second.string())
        return LumoUtility::stripPEMArmor(*it->second.string());
    ns::ErrorPtr failure = ns::Error::make("com.brellix.security", -2070, kFailed);
    if (error)
        *error = std::move(failure);
    else
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, __func__, "%s",
                   failure->description());
    return std::nullopt;
}
