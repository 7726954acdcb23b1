#pragma once
// The content of a certificate-control attachment: a magic number and then entries of tagged fields that
// add a certificate under a store name, delete one by thumbprint or distrust one by thumbprint. The bytes
// come from the console inside a signed message; the signature is checked before this reads them, but every
// read is still bounds-checked and a malformed message fails with a reason.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"

namespace ak::checkin {

enum class CertificateControlOperation : uint32_t {
    Add = 1,
    Delete = 2,
    DoNotTrust = 3,
};

class CCertificateControlEntry {
public:
    CCertificateControlEntry(CertificateControlOperation operation, std::string storeName,
                             std::string certificateThumbprint, pk::crypto::CCertificate certificate);
    // The certificate type moves only; an entry copies its bytes.
    CCertificateControlEntry(const CCertificateControlEntry& other);
    CCertificateControlEntry& operator=(const CCertificateControlEntry& other);
    CCertificateControlEntry(CCertificateControlEntry&&) noexcept = default;
    CCertificateControlEntry& operator=(CCertificateControlEntry&&) noexcept = default;

    CertificateControlOperation GetOperation() const { return m_operation; }
    const std::string& GetStoreName() const { return m_storeName; }
    const std::string& GetCertificateThumbprint() const { return m_certificateThumbprint; }
    const pk::crypto::CCertificate& GetCertificate() const { return m_certificate; }

private:
    CertificateControlOperation m_operation;
    std::string m_storeName;
    std::string m_certificateThumbprint;
    pk::crypto::CCertificate m_certificate;
};

class CCertificateControlMessage {
public:
    static constexpr uint32_t kMagic = 0x43430100;

    explicit CCertificateControlMessage(std::vector<uint8_t> data) : m_data(std::move(data)) {}

    // Every entry from the current position on. Throws pk::CInvalidOperationException for a message that is
    // too short, has another magic or ends inside a field; an entry length of 0 or past the end stops reading
    // with a warning and keeps what was read.
    std::vector<CCertificateControlEntry> GetCertificateControlEntries();

    // Each read checks the bounds first; a failed read throws and leaves the position where it was.
    template <typename T>
    T ReadNumeric();
    std::string ReadString(size_t length);
    pk::crypto::CCertificate ReadCertificate(size_t length);

    size_t GetPosition() const { return m_position; }

private:
    bool Fits(size_t size) const { return size <= m_data.size() && m_position <= m_data.size() - size; }

    std::vector<uint8_t> m_data;
    size_t m_position = 0;
};

extern template uint32_t CCertificateControlMessage::ReadNumeric<uint32_t>();
extern template uint16_t CCertificateControlMessage::ReadNumeric<uint16_t>();

}  // namespace ak::checkin
