#pragma once
// The parsed form of a certificate, shared by every CCertificate with the same DER bytes, and the
// process-wide cache that makes it once per blob. Used inside pk_crypto (and by its tests).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/UtcDateTime.h"

struct x509_st;

namespace pk::crypto {

struct X509Deleter {
    void operator()(x509_st* cert) const;
};
using X509Ref = std::unique_ptr<x509_st, X509Deleter>;

// A certificate object of the DER bytes, or null when they are not exactly one certificate.
X509Ref ParseCertificate(const uint8_t* der, size_t length);
std::vector<uint8_t> CertificateDer(x509_st* cert);

class NativeCCertificate {
public:
    explicit NativeCCertificate(std::vector<uint8_t> der);

    // A new certificate object of derData at each call; null when the bytes do not parse.
    X509Ref getCertificateRef() const;
    // The certificate object made when this form was parsed, shared by every user of this form and
    // only read (verification contexts borrow it); null when the bytes do not parse.
    x509_st* certificate() const { return m_certificate.get(); }

    const std::vector<uint8_t> derData;
    std::optional<std::string> subjectName;
    std::optional<std::string> issuerName;
    std::optional<std::vector<uint8_t>> subjectKeyIdentifier;
    std::optional<std::string> subjectSummary;
    std::optional<std::string> issuerSummary;
    std::optional<std::string> serialNumber;
    bool isSelfSigned = false;
    std::optional<std::vector<std::string>> subjectAltNames;
    std::optional<pk::CUtcDateTime> notBeforeDate;
    std::optional<pk::CUtcDateTime> notAfterDate;

    // "0a 1b 2c": each byte as two lower-case hexadecimal digits, one blank between bytes.
    static std::string helperFormSerialNumberString(const std::vector<uint8_t>& bytes);

private:
    void loadCertificateFromDERData();

    X509Ref m_certificate;
};

class NativeCertificateCache {
public:
    static NativeCertificateCache& shared();
    // The parsed form of the bytes, made and kept on first use.
    std::shared_ptr<const NativeCCertificate> getCachedCertificate(const std::vector<uint8_t>& der);

    // Entries kept at most; beyond, parsed forms are made per use and not kept, so that a stream of
    // distinct blobs from outside cannot grow the process without bound.
    static constexpr size_t kMaxEntries = 4096;

private:
    std::mutex m_mutex;
    std::map<std::vector<uint8_t>, std::shared_ptr<const NativeCCertificate>> m_cache;
};

}  // namespace pk::crypto
