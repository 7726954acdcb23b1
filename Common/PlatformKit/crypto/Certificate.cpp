/*
 * Implements an X.509 certificate as a thin layer over its DER bytes. The getters fetch the parsed
 * form from a process-wide cache keyed by those bytes, while the thumbprint and the text form work
 * on the bytes themselves. Public-key work, verifying and encrypting, runs here through OpenSSL.
 * Private-key work, signing and decrypting, goes to an ICryptoServices client, which is told the
 * subject name to find the key. Getters answer missing fields with empty or zero values; signing,
 * encrypting and decrypting throw when they give no result.
 */
#include "Common/PlatformKit/crypto/Certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/PemArmor.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/crypto/CryptoServices.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"

namespace pk::crypto {

// Holds nothing but the DER bytes, which do not change after construction, so the cache lookup
// gives the same certificate each time.
class CCertificateImpl {
public:
    explicit CCertificateImpl(std::vector<uint8_t> der) : m_der(std::move(der)) {}
    const std::vector<uint8_t>& GetDer() const { return m_der; }
    // The getters dereference the result unchecked, so the cache has to return an object even for
    // bytes that do not parse; its optional fields are then what is missing.
    std::shared_ptr<const NativeCCertificate> GetNativeCCertificate() const {
        return NativeCertificateCache::shared().getCachedCertificate(m_der);
    }

private:
    std::vector<uint8_t> m_der;
};

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, so that a
// later failure does not report a leftover of this one. The fallback is used when the queue holds
// nothing.
std::string opensslError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::vector<uint8_t> digestOf(const std::vector<uint8_t>& data, SignatureHashAlgorithm algorithm) {
    auto hash = HashAlgorithm::Create(algorithm);
    hash->Update(data.data(), data.size());
    return hash->Finalize();
}

// Lets PkeyCtx free the context on each return path, including the early failures in the chained
// conditions.
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

std::vector<uint8_t> decodeCertificateText(const std::string& text) {
    auto decoded = pk::CConvert::FromBase64StringStrict(pk::StripPEMArmor(text));
    return decoded.has_value() ? *decoded : std::vector<uint8_t>();
}

}  // namespace

// Even an empty certificate gets an implementation object, because the methods use m_impl without
// testing it.
CCertificate::CCertificate() : m_impl(std::make_unique<CCertificateImpl>(std::vector<uint8_t>())) {}

CCertificate::CCertificate(const std::vector<uint8_t>& der) : m_impl(std::make_unique<CCertificateImpl>(der)) {}

CCertificate::CCertificate(const std::string& text)
    : m_impl(std::make_unique<CCertificateImpl>(decodeCertificateText(text))) {}

// Moving leaves the source with a null m_impl, so a moved-from certificate may only be assigned to
// or destroyed.
CCertificate::CCertificate(CCertificate&& other) noexcept = default;
CCertificate& CCertificate::operator=(CCertificate&& other) noexcept = default;
CCertificate::~CCertificate() = default;

std::string CCertificate::GetSubject() const { return m_impl->GetNativeCCertificate()->subjectSummary.value_or(""); }
std::string CCertificate::GetSubjectName() const { return m_impl->GetNativeCCertificate()->subjectName.value_or(""); }
std::string CCertificate::GetIssuer() const { return m_impl->GetNativeCCertificate()->issuerSummary.value_or(""); }
std::string CCertificate::GetIssuerName() const { return m_impl->GetNativeCCertificate()->issuerName.value_or(""); }
std::string CCertificate::GetSerialNumber() const { return m_impl->GetNativeCCertificate()->serialNumber.value_or(""); }

pk::CUtcDateTime CCertificate::GetNotBefore() const {
    return m_impl->GetNativeCCertificate()->notBeforeDate.value_or(pk::CUtcDateTime(0));
}

// Returns the notAfterDate field as it stands, with no adjustment for the wording of the method's
// name.
pk::CUtcDateTime CCertificate::GetNotOnOrAfter() const {
    return m_impl->GetNativeCCertificate()->notAfterDate.value_or(pk::CUtcDateTime(0));
}

std::vector<uint8_t> CCertificate::GetSubjectKeyIdentifier() const {
    return m_impl->GetNativeCCertificate()->subjectKeyIdentifier.value_or(std::vector<uint8_t>());
}

std::vector<std::string> CCertificate::GetSubjectAlternateNames() const {
    return m_impl->GetNativeCCertificate()->subjectAltNames.value_or(std::vector<std::string>());
}

std::vector<uint8_t> CCertificate::GetRawData() const { return m_impl->GetDer(); }

// Tests the name and not the bytes, so a certificate that parses but has no common name counts as
// empty too. Sign and Decrypt look up the private key by this same name.
bool CCertificate::IsEmpty() const { return GetSubjectName().empty(); }

// Hashes the raw bytes without parsing them, so a certificate with no bytes still yields 40
// digits, the SHA-1 of empty input.
std::string CCertificate::GetThumbprint() const {
    const auto digest = digestOf(m_impl->GetDer(), SignatureHashAlgorithm::SHA1);
    return pk::CConvert::ToHexString(digest.data(), digest.size());
}

std::string CCertificate::ToString() const { return pk::CConvert::ToBase64String(m_impl->GetDer()); }

int CCertificate::GetPublicKeyLength() const {
    // The shared parsed form: parsing the DER again costs more than an RSA operation.
    x509_st* const cert = m_impl->GetNativeCCertificate()->certificate();
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!key) return 0;
    // A key of another type, such as EC, gives the same 0 as a missing key; only the log line
    // tells the two apart.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Public key is not RSA type.");
        return 0;
    }
    return EVP_PKEY_get_bits(key);
}

namespace {

// The platform's name of the signing algorithm; SHA1 and SHA256 only.
std::string_view SigningAlgorithmName(SignatureHashAlgorithm algorithm) {
    // Both Sign overloads come through here, so the supported hashes are decided in one place and
    // anything else ends in the throw below.
    if (algorithm == SignatureHashAlgorithm::SHA1) return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1;
    if (algorithm == SignatureHashAlgorithm::SHA256) return sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;
    throw pk::CArgumentException(
        "algorithm",
        pk::CString::Format("CCertificate::Sign - algorithm value %d not supported", static_cast<int>(algorithm)),
        "Sign", __FILE__, __LINE__);
}

}  // namespace

std::vector<uint8_t> CCertificate::Sign(const std::vector<uint8_t>& data, SignatureHashAlgorithm algorithm) const {
    SigningAlgorithmName(algorithm);  // an unsupported algorithm throws before the store is reached
    // The temporary services object lives until the end of this full expression, which covers the
    // whole call that borrows it.
    return Sign(data, algorithm, *CCryptoServicesFactory::Create());
}

std::vector<uint8_t> CCertificate::Sign(const std::vector<uint8_t>& data, SignatureHashAlgorithm algorithm,
                                        ICryptoServices& services) const {
    // Checked again because callers can enter through this overload directly.
    const std::string_view name = SigningAlgorithmName(algorithm);
    // The data goes to the service as it came, with the algorithm's name beside it; no digest is
    // made here.
    const std::optional<std::vector<uint8_t>> signature = services.Sign(data, GetSubjectName(), std::string(name));
    // Only a missing value counts as failure; a signature that is present is returned without
    // looking at its content.
    if (!signature) {
        writeToLog(BXLogCategoryCryptoServices, BXLogLevelError, __FILE__, __LINE__, __func__, "Failed to sign data");
        throw pk::CInvalidOperationException("CCertificate::Sign - failed to sign data", __func__, __FILE__, __LINE__);
    }
    return *signature;
}

bool CCertificate::VerifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                                   SignatureHashAlgorithm algorithm) const {
    // Unlike Sign, an unsupported hash is logged and answered with false instead of an exception.
    if (algorithm != SignatureHashAlgorithm::SHA1 && algorithm != SignatureHashAlgorithm::SHA256) {
        writeToLog(BXLogCategoryCryptoServices, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "VerifySignature does not support %d signature hashes", static_cast<int>(algorithm));
        return false;
    }
    // EVP_PKEY_verify expects the finished digest, not the message, so the data is hashed first.
    const auto digest = digestOf(data, algorithm);
    x509_st* const cert = m_impl->GetNativeCCertificate()->certificate();
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!key) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool verified = false;
    // RSA PKCS#1 v1.5, or ECDSA (a DER signature value) for the code-signing identities' EC keys.
    const int type = EVP_PKEY_get_base_id(key);
    const bool rsa = type == EVP_PKEY_RSA;
    // The order matters: the context must be initialized for verifying before padding or digest
    // can be set on it. Padding applies to RSA only, and an EC key skips that step. Naming the
    // digest lets OpenSSL check its length and, for RSA, the hash identifier inside the signature.
    // Each call is compared with 1 because OpenSSL reports failures as zero or negative values.
    if (ctx && (rsa || type == EVP_PKEY_EC) && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(),
                                      algorithm == SignatureHashAlgorithm::SHA1 ? EVP_sha1() : EVP_sha256()) == 1)
        verified = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    // A signature that does not match and an error in the setup both end here, with the same false
    // for the caller.
    if (!verified)
        writeToLog(BXLogCategoryCertificateStore, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Verifiy signature error: %@", opensslError("signature verification failed"));
    return verified;
}

// The size limit follows from the key: a 2048-bit key has a block of 256 bytes, so 245 bytes of
// data pass (245 + 11 = 256) and 246 do not. Longer data is not split; it leads to the exception
// at the end.
std::vector<uint8_t> CCertificate::Encrypt(const std::vector<uint8_t>& data) const {
    // Stays unset on each failing path, so that the single check at the end covers them all.
    std::optional<std::vector<uint8_t>> result;
    x509_st* const cert = m_impl->GetNativeCCertificate()->certificate();
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    // PKCS#1 v1.5 encryption takes at most the block size less 11 bytes of padding.
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
        data.size() + 11 <= static_cast<size_t>(EVP_PKEY_get_size(key))) {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
        size_t length = 0;
        // With a null output the encrypt call only reports how many bytes are needed. The second
        // call, into a buffer of that size, does the work and sets length to the bytes really
        // written.
        if (ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) == 1) {
            std::vector<uint8_t> out(length);
            if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) == 1) {
                out.resize(length);
                result = std::move(out);
            }
        }
        // Logged only when OpenSSL was tried; a missing key, a key of another type or data that is
        // too long goes straight to the exception.
        if (!result)
            writeToLog(BXLogCategoryCryptoServices, BXLogLevelError, __FILE__, __LINE__, __func__,
                       "Encrypt using certificate error: %@", opensslError("RSA encryption failed"));
    }
    if (!result)
        throw pk::CInvalidOperationException("CCertificate::Encrypt - failed to encrypt data", __func__, __FILE__,
                                             __LINE__);
    return *result;
}

std::vector<uint8_t> CCertificate::Decrypt(const std::vector<uint8_t>& data) const {
    // As in Sign, the temporary services object outlives the call that uses it.
    return Decrypt(data, *CCryptoServicesFactory::Create());
}

std::vector<uint8_t> CCertificate::Decrypt(const std::vector<uint8_t>& data, ICryptoServices& services) const {
    // The subject name is all that tells the service which private key to use; the certificate's
    // own key is not consulted.
    const std::optional<std::vector<uint8_t>> plainText = services.Decrypt(data, GetSubjectName());
    // The service answers a failed decryption with empty plain text: that is no result either.
    if (!plainText || plainText->empty())
        throw pk::CInvalidOperationException("CCertificate::Decrypt - failed to decrypt data", __func__, __FILE__,
                                             __LINE__);
    return *plainText;
}

}  // namespace pk::crypto
