// CryptoServices: signing and decryption with the private key of an identity of the private keychain,
// named by its certificate's label. Failures are answered inside the result dictionaries, never thrown.
// SecCreateDigest and SecKeyCreateDigestSignature serve the certificate operations and requests too.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecKey.h"
#include "Keyhold/Service/KeychainManagerCore.h"

// The service's own digest numbers.
enum SecDigestAlgorithm : uint32_t {
    kSecDigestSHA1 = 0,
    kSecDigestSHA224,
    kSecDigestSHA256,
    kSecDigestSHA384,
    kSecDigestSHA512
};

// The service's one-case error type.
struct KeyholdError : std::runtime_error {
    enum Case { unknownDefault };
    explicit KeyholdError(Case) : std::runtime_error("KeyholdError.unknownDefault") {}
};

// The digest of the whole data; empty for a number outside the enumeration.
ns::Data SecCreateDigest(uint32_t algorithm, const ns::Data& data);
// The PKCS#1 v1.5 signature of a ready digest; throws KeyholdError for an unknown number and
// std::runtime_error (with the key's error text) when the key refuses.
ns::Data SecKeyCreateDigestSignature(const ns::Data& digest, const sec::SecKeyRef& privateKey, uint32_t algorithm);
// The SHA-1 or SHA-256 digest for the two digest algorithms the daemon signs with; other names: the data.
ns::Data digestForAlgorithmOverInputData(std::string_view algorithm, const ns::Data& data);

class CryptoServices {
public:
    explicit CryptoServices(KeychainManagerCore::Environment environment);

    // {"signature": bytes}, {"SecKeyCreateSignature": error text} or the manager's error report.
    ns::Dictionary sign(const ns::Data& data, const std::string& certificateName, const std::string& algorithm);
    // "algorithmSupported", "dataLengthOK", and after a try "plainText" (and the error); without a key the
    // manager's error report.
    ns::Dictionary decrypt(const ns::Data& cipherText, const std::string& certificateName);

private:
    KeychainManagerCore::Environment environment_;
};
