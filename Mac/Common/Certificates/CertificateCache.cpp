/*
 * Keeps certificate bytes in one map guarded by one mutex, under serial-number text or under a
 * prefixed fingerprint. The fingerprint methods build their key and call the serial-number
 * methods, which do the locking. Look-ups return copies, so a caller's bytes stay valid when the
 * entry is later replaced or removed.
 */
#include "Mac/Common/Certificates/CertificateCache.h"

std::map<std::string, ns::Data> CertificateCache::certificateCache() const {
    // Held until the copy of the whole map is complete.
    std::lock_guard lock(mutex_);
    return certificateCache_;
}

std::optional<ns::Data> CertificateCache::certificateForSerialNumber(const std::string& serialNumber) const {
    std::lock_guard lock(mutex_);
    auto it = certificateCache_.find(serialNumber);
    if (it == certificateCache_.end()) return std::nullopt;
    return it->second;
}

void CertificateCache::setCertificate(const ns::Data& certificate, const std::string& serialNumber) {
    std::lock_guard lock(mutex_);
    // An entry already under this serial number is replaced.
    certificateCache_[serialNumber] = certificate;
}

void CertificateCache::removeCertificateForSerialNumber(const std::string& serialNumber) {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing, so callers need not check first.
    certificateCache_.erase(serialNumber);
}

namespace {
std::string fingerprintKey(const std::string& fingerprint) { return "sha1:" + fingerprint; }
}  // namespace

std::optional<ns::Data> CertificateCache::certificateForFingerprint(const std::string& fingerprint) const {
    // No lock is taken here: the called method locks the mutex, which is not recursive, so locking
    // it twice on one thread would be an error.
    return certificateForSerialNumber(fingerprintKey(fingerprint));
}

void CertificateCache::setCertificateForFingerprint(const ns::Data& certificate, const std::string& fingerprint) {
    setCertificate(certificate, fingerprintKey(fingerprint));
}

void CertificateCache::removeCertificateForFingerprint(const std::string& fingerprint) {
    removeCertificateForSerialNumber(fingerprintKey(fingerprint));
}

void CertificateCache::removeAllCertificates() {
    std::lock_guard lock(mutex_);
    certificateCache_.clear();
}
