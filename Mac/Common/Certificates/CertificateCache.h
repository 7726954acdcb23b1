// CertificateCache: a cache of certificate DER bytes (the program's context holds the process's one), by the SHA-1 fingerprint a slot
// record names, or by the serial-number text of a look-up without one. Every access is serialised; entries
// leave only when the certificate store services drop them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

class CertificateCache {
public:
    CertificateCache() = default;
    CertificateCache(const CertificateCache&) = delete;
    CertificateCache& operator=(const CertificateCache&) = delete;

    // A copy of the whole cache.
    std::map<std::string, ns::Data> certificateCache() const;
    std::optional<ns::Data> certificateForSerialNumber(const std::string& serialNumber) const;
    void setCertificate(const ns::Data& certificate, const std::string& serialNumber);
    void removeCertificateForSerialNumber(const std::string& serialNumber);
    // Fingerprint entries have keys of their own kind ("sha1:<FINGERPRINT>"), never equal to a serial text.
    std::optional<ns::Data> certificateForFingerprint(const std::string& fingerprint) const;
    void setCertificateForFingerprint(const ns::Data& certificate, const std::string& fingerprint);
    void removeCertificateForFingerprint(const std::string& fingerprint);
    void removeAllCertificates();

private:
    mutable std::mutex mutex_;
    std::map<std::string, ns::Data> certificateCache_;
};
