/*
 * Turns the bytes of a certificate-control message into a list of entries.
 * GetCertificateControlEntries checks the magic and then walks the entries and their tagged fields
 * through the Read methods, which share m_position: each one checks that its bytes are there,
 * takes them and moves the position past them. Numbers are little-endian. An entry can be copied
 * although the certificate inside it only moves, because the copy rebuilds it from the raw bytes.
 */
#include "Common/AgentKit/checkin/CertificateControlMessage.h"

#include <cctype>
#include <type_traits>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::checkin {

namespace {

// Byte by byte through the C locale, so only a to z change.
std::string ToUpper(std::string text) {
    // toupper is undefined for a negative char other than EOF, hence the step through unsigned
    // char for bytes from 0x80 up.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

enum FieldTag : uint16_t { Certificate = 1, Thumbprint = 2, Operation = 3, StoreName = 4 };

}  // namespace

CCertificateControlEntry::CCertificateControlEntry(CertificateControlOperation operation, std::string storeName,
                                                   std::string certificateThumbprint,
                                                   pk::crypto::CCertificate certificate)
    : m_operation(operation),
      m_storeName(std::move(storeName)),
      m_certificateThumbprint(std::move(certificateThumbprint)),
      m_certificate(std::move(certificate)) {}

CCertificateControlEntry::CCertificateControlEntry(const CCertificateControlEntry& other)
    : m_operation(other.m_operation),
      m_storeName(other.m_storeName),
      m_certificateThumbprint(other.m_certificateThumbprint),
      m_certificate(other.m_certificate.GetRawData()) {}

CCertificateControlEntry& CCertificateControlEntry::operator=(const CCertificateControlEntry& other) {
    // The copy is built first and then moved in by the defaulted move assignment, so this entry is
    // unchanged if the copying throws.
    if (this != &other) *this = CCertificateControlEntry(other);
    return *this;
}

template <typename T>
T CCertificateControlMessage::ReadNumeric() {
    static_assert(std::is_unsigned_v<T>);
    if (!Fits(sizeof(T)))
        throw pk::CInvalidOperationException("Unable to read numeric value. Invalid message size", __func__, __FILE__,
                                             __LINE__);
    T value = 0;
    // Low byte first: the bytes 34 12 give 0x34, then 0x34 | 0x12 << 8 = 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T(m_data[m_position + i]) << (8 * i));
    m_position += sizeof(T);
    return value;
}

// The template body is in this file only, so other files can link just these two types; a further
// width needs its own line here and in the header.
template uint32_t CCertificateControlMessage::ReadNumeric<uint32_t>();
template uint16_t CCertificateControlMessage::ReadNumeric<uint16_t>();

std::string CCertificateControlMessage::ReadString(size_t length) {
    if (!Fits(length))
        throw pk::CInvalidOperationException("Unable to read string. Invalid message size", __func__, __FILE__,
                                             __LINE__);
    std::string text(m_data.begin() + std::ptrdiff_t(m_position), m_data.begin() + std::ptrdiff_t(m_position + length));
    m_position += length;
    return text;
}

pk::crypto::CCertificate CCertificateControlMessage::ReadCertificate(size_t length) {
    if (!Fits(length))
        throw pk::CInvalidOperationException("Unable to read certificate. Invalid message size", __func__, __FILE__,
                                             __LINE__);
    std::vector<uint8_t> der(m_data.begin() + std::ptrdiff_t(m_position),
                             m_data.begin() + std::ptrdiff_t(m_position + length));
    m_position += length;
    return pk::crypto::CCertificate(der);
}

// The position is not reset, so a second call would look for the magic where the first one
// stopped.
std::vector<CCertificateControlEntry> CCertificateControlMessage::GetCertificateControlEntries() {
    if (m_data.size() < sizeof(uint32_t))
        throw pk::CInvalidOperationException("Invalid certificate control message size", __func__, __FILE__, __LINE__);
    if (ReadNumeric<uint32_t>() != kMagic)
        throw pk::CInvalidOperationException("Invalid certificate control message magic", __func__, __FILE__, __LINE__);

    std::vector<CCertificateControlEntry> entries;
    while (m_position < m_data.size()) {
        // With one to three bytes left this throws and the entries read so far are lost, whereas a
        // bad length below returns them.
        const uint32_t entryLength = ReadNumeric<uint32_t>();
        if (entryLength == 0 || !Fits(entryLength)) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
                pk::CTrace::Trace('W', __FILE__, __LINE__,
                                  "Returning without further processing.  Next entrylength is invalid.");
            return entries;
        }
        // The length counts the fields but not its own four bytes. An entry with only the
        // operation Delete has length 6: 03 00 for the tag, 02 00 for the field length and 02 00
        // for the value.
        const size_t entryEnd = m_position + entryLength;
        // Declared anew for each entry, so an absent field does not carry over from the entry
        // before. The value 0 matches no operation; when a field is repeated, the last one counts.
        auto operation = CertificateControlOperation(0);
        std::string thumbprint;
        std::string storeName;
        pk::crypto::CCertificate certificate;
        // Fields are bounded by the data, not by the entry: one may run past its entry's end, which then
        // ends there.
        while (m_position < entryEnd) {
            const uint16_t tag = ReadNumeric<uint16_t>();
            const uint16_t length = ReadNumeric<uint16_t>();
            switch (tag) {
                case Certificate:
                    certificate = ReadCertificate(length);
                    break;
                case Thumbprint:
                    thumbprint = ToUpper(ReadString(length));
                    break;
                case Operation:
                    operation = CertificateControlOperation(ReadNumeric<uint16_t>());
                    break;
                case StoreName:
                    storeName = ToUpper(ReadString(length));
                    break;
                default:
                    break;
            }
        }
        entries.emplace_back(operation, std::move(storeName), std::move(thumbprint), std::move(certificate));
    }
    return entries;
}

}  // namespace ak::checkin
