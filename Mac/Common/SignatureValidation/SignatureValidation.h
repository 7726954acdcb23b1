#pragma once
// Whether a program file carries a valid code signature and who signed it, judged under a signer rule:
// any signer, or one whose chain holds a certificate with a trusted common name (leaf, intermediate or root).

#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"
#include "Mac/Common/SignatureValidation/SigningCertInfo.h"

// Keys of the signer rule.
inline constexpr std::string_view kSignerInfoTrustAnySigner = "TrustAnySigner";
inline constexpr std::string_view kSignerInfoTrustedSigners = "TrustedSigners";

class SignatureValidation {
public:
    SignatureValidation() = delete;

    // The file's signing chain, signing certificate first; empty for nil, an unsigned file or a signature that
    // is not valid (broken, or not ending in a code-signing anchor). Failures are logged as warnings.
    static std::vector<std::shared_ptr<SigningCertInfo>> fetchSigningCertificateChain(const ns::URL* url);

    // Reads packageURL and signerInfo only. "TrustAnySigner" may be a boolean number or a text ("YES"/"NO").
    static bool isSignatureValid(const EngineUpdatePackageDetails& details);
};

// The portable callers' entry: builds the record and calls isSignatureValid.
bool IsSignatureValid(const ns::URL& fileURL, bool trustAnySigner, const std::vector<std::string>& trustedSigners);
