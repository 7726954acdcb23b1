/*
 * Decides whether a file's code signature is acceptable under a signer rule. The static entry for
 * packages fetches the certificate chain, which comes back empty unless the signature passed the
 * validity check, and then applies the rule to it. The free function at the end packs plain C++
 * arguments into the same record and takes the same path. No state is kept between calls; results,
 * failures and timings go to the signature validation log category.
 */
#include "Mac/Common/SignatureValidation/SignatureValidation.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/StopWatch.h"

namespace {

// NSString's boolValue: leading blanks, an optional sign and zeros, then Y, y, T, t or a digit 1-9.
bool textTruth(const std::string& text) {
    // " -01" skips the blank, the sign and the zero and stops at '1', so it is true. "+-1" stops
    // at the second sign and "NO" at 'N', so both are false.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A missing key counts as false. Text goes through textTruth, and a real is compared with zero, so
// 0.5 counts as true.
bool truthOf(const ns::Value* value) {
    if (!value) return false;
    if (const std::string* text = value->string()) return textTruth(*text);
    if (value->isReal()) return value->doubleValue().value_or(0) != 0;
    return value->boolValue().value_or(false);
}

// The "(null)" text lets the traces and the error message below be built without a URL.
std::string pathOf(const ns::URL* url) { return url ? url->path() : std::string("(null)"); }

// Two certificates give "(\n    A,\n    B\n)", with a comma after each but the last; an empty
// chain gives "(\n)".
std::string describe(const std::vector<std::shared_ptr<SigningCertInfo>>& chain) {
    std::string text = "(\n";
    for (size_t i = 0; i < chain.size(); ++i)
        text += "    " + chain[i]->description() + (i + 1 < chain.size() ? ",\n" : "\n");
    return text + ")";
}

// The caller passes its own line so that the entry points at the failure. The function name is
// written out because __func__ in here would name this helper.
void logStatus(sec::OSStatus status, const ns::ErrorPtr& error, int line) {
    if (error)
        writeToLog(BXLogCategorySignatureValidation, BXLogLevelWarning, __FILE__, line, "fetchSigningCertificateChain",
                   "%@ (%d) [%@]", sec::SecCopyErrorMessageString(status), static_cast<int>(status),
                   ns::Value(error->userInfo()).description());
    else
        writeToLog(BXLogCategorySignatureValidation, BXLogLevelWarning, __FILE__, line, "fetchSigningCertificateChain",
                   "%@ (%d)", sec::SecCopyErrorMessageString(status), static_cast<int>(status));
}

}  // namespace

std::vector<std::shared_ptr<SigningCertInfo>> SignatureValidation::fetchSigningCertificateChain(const ns::URL* url) {
    traceEnter([&] { return pathOf(url); }, BXLogCategorySignatureValidation);
    std::vector<std::shared_ptr<SigningCertInfo>> chain;
    if (!url) {
        traceExit([&] { return describe(chain); }, BXLogCategorySignatureValidation);
        return chain;
    }
    sec::SecStaticCodeRef code;
    // From here on one status is carried through three steps, each run only if the one before
    // succeeded, so a single test at the end covers them all.
    sec::OSStatus status = sec::SecStaticCodeCreateWithPath(*url, sec::kSecCSDefaultFlags, &code);
    ns::ErrorPtr error;
    if (status == sec::errSecSuccess) {
        // The watch lives in this block alone, so its time leaves out the reading of the signing
        // information below.
        OCStopWatch watch("SecStaticCodeCheckValidity", BXLogCategorySignatureValidation, BXLogLevelDebug, 0, __func__,
                          __FILE__, __LINE__);
        watch.start();
        status = sec::SecStaticCodeCheckValidityWithErrors(code, sec::kSecCSDefaultFlags, nullptr, &error);
    }
    ns::Dictionary information;
    if (status == sec::errSecSuccess)
        status = sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &information);
    if (status != sec::errSecSuccess) {
        // A failure leaves the chain empty, which is how isSignatureValid learns of it. The
        // error's user info is logged only if an error object was filled in.
        logStatus(status, error, __LINE__);
    } else if (auto certificates = information.find(sec::kSecCodeInfoCertificates);
               certificates != information.end() && certificates->second.array()) {
        for (const ns::Value& der : *certificates->second.array()) {
            // Entries that are not data, and certificates whose values cannot be read, are left
            // out, so the result can be shorter than the array. The order of the rest is kept.
            if (!der.data()) continue;
            if (auto info =
                    SigningCertInfo::signingCertInfoWithSecCertificate(sec::SecCertificateCreateWithData(*der.data())))
                chain.push_back(std::move(info));
        }
    }
    code.reset();
    traceExit([&] { return describe(chain); }, BXLogCategorySignatureValidation);
    return chain;
}

bool SignatureValidation::isSignatureValid(const EngineUpdatePackageDetails& details) {
    const ns::URL* url = details.packageURL.url();
    const std::string path = pathOf(url);
    OCStopWatch watch("signature validation of %@", BXLogCategorySignatureValidation, BXLogLevelDebug, 0, __func__,
                      __FILE__, __LINE__, std::filesystem::path(path).filename().string());
    watch.start();
    bool valid = false;
    const auto chain = fetchSigningCertificateChain(url);
    // This test comes before the rule, so even "any signer" cannot accept a file that is unsigned
    // or fails the check.
    if (!chain.empty()) {
        // When any signer will do, the list of names is not looked at.
        if (truthOf(details.signerInfo.find(kSignerInfoTrustAnySigner))) {
            valid = true;
        } else if (const ns::Value* trusted = details.signerInfo.find(kSignerInfoTrustedSigners);
                   trusted && trusted->array()) {
            const ns::Array& names = *trusted->array();
            // One match between any certificate of the chain and any listed name is enough. Names
            // are compared whole and with letter case: "Brellix Test" does not match "Brellix Test
            // Root". A certificate without a common name matches nothing, and list entries that
            // are not text are passed over.
            valid = std::any_of(chain.begin(), chain.end(), [&](const std::shared_ptr<SigningCertInfo>& certificate) {
                const auto name = certificate->commonName();
                return name && std::any_of(names.begin(), names.end(), [&](const ns::Value& trustedName) {
                           return trustedName.string() && *trustedName.string() == *name;
                       });
            });
        }
    }
    if (!valid)
        writeToLog(BXLogCategorySignatureValidation, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Unable to verify code signature for %@.", path);
    traceExit([&] { return std::string(valid ? "True" : "False"); }, BXLogCategorySignatureValidation);
    return valid;
}

bool IsSignatureValid(const ns::URL& fileURL, bool trustAnySigner, const std::vector<std::string>& trustedSigners) {
    // The initializers follow the field order of the record. The key, engine name and version are
    // mere fillers, since the validation reads the URL and the signer rule only.
    EngineUpdatePackageDetails details{
        ns::Value("Unknown"),
        ns::Value(fileURL),
        ns::Value("Unknown"),
        ns::Value(ns::Dictionary{{std::string(kSignerInfoTrustAnySigner), ns::Value(trustAnySigner)},
                                 {std::string(kSignerInfoTrustedSigners), convertXToNative(trustedSigners)}}),
        ns::Value("0.0.0"),
    };
    const bool valid = SignatureValidation::isSignatureValid(details);
    traceExit([&] { return std::string(valid ? "True" : "False"); }, BXLogCategorySignatureValidation);
    return valid;
}
