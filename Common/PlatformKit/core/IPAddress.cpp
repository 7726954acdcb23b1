/*
 * Converts between address text and a family with eight 16-bit words. Parse picks the family by
 * the separator it finds, lets ParseToInetStruct validate the text and then unpacks the system
 * structure into words; ToString packs them again for IPv6 and prints the octets directly for
 * IPv4. The system structures are in network byte order and the words are plain numbers, so the
 * conversions go byte by byte and work the same on any host.
 */
#include "Common/PlatformKit/core/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk::net {

namespace {

// inet_pton into the address structure of the family; throws for text that is no such address.
void ParseToInetStruct(int af, const std::string& text, void* address) {
    const char* familyName = af == AF_INET ? "IPv4" : "IPv6";
    // inet_pton would stop at an embedded NUL and accept what comes before it.
    const int result = text.find('\0') != std::string::npos ? 0 : inet_pton(af, text.c_str(), address);
    // inet_pton returns 1 for success, 0 for malformed text and -1 with errno set for an address
    // family it does not support.
    if (result == 1) return;
    if (result == 0) {
        throw CArgumentException("argument", CString::Format("Invalid %s address '%s'", familyName, text),
                                 "ParseToInetStruct", __FILE__, __LINE__);
    }
    // Saved first, because building the message may change errno.
    const int error = errno;
    throw CArgumentException(
        "argument", CString::Format("Error parsing %s address '%s': %s", familyName, text, std::strerror(error)),
        "ParseToInetStruct", __FILE__, __LINE__);
}

}  // namespace

CIPAddress CIPAddress::Parse(const std::string& text) {
    Words words{};
    if (text.find(':') != std::string::npos) {
        in6_addr address{};
        ParseToInetStruct(AF_INET6, text, &address);
        for (size_t i = 0; i < words.size(); ++i) {
            // The high byte comes first: 0x20 and 0x01 give the word 0x2001.
            words[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
        }
        return CIPAddress(Family::IPv6, words);
    }
    if (text.find('.') != std::string::npos) {
        in_addr address{};
        ParseToInetStruct(AF_INET, text, &address);
        const auto* octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
        for (size_t i = 0; i < 4; ++i) words[i] = octets[i];
        return CIPAddress(Family::IPv4, words);
    }
    throw CArgumentException("address", "Cannot parse IP address. Invalid IP address format.", "Parse", __FILE__,
                             __LINE__);
}

std::string CIPAddress::ToString() const {
    switch (m_family) {
        case Family::IPv4:
            return CString::Format("%u.%u.%u.%u", unsigned{m_words[0]}, unsigned{m_words[1]}, unsigned{m_words[2]},
                                   unsigned{m_words[3]});
        case Family::IPv6: {
            in6_addr address{};
            for (size_t i = 0; i < m_words.size(); ++i) {
                address.s6_addr[2 * i] = static_cast<uint8_t>(m_words[i] >> 8);
                address.s6_addr[2 * i + 1] = static_cast<uint8_t>(m_words[i] & 0xFF);
            }
            // INET6_ADDRSTRLEN already counts the terminating NUL.
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
                const int error = errno;
                throw CInvalidOperationException(
                    CString::Format("Error formatting IPv6 address: %s", std::strerror(error)), "ToString", __FILE__,
                    __LINE__);
            }
            return text;
        }
    }
    // A default-constructed address gets here, as its family is 0.
    throw CInvalidOperationException(CString::Format("Not a valid IP address: family = %d", static_cast<int>(m_family)),
                                     "ToString", __FILE__, __LINE__);
}

std::array<uint8_t, 4> CIPAddress::GetIPv4Components() const {
    if (m_family != Family::IPv4) {
        throw CInvalidOperationException("Not an IPv4 address", "GetIPv4Components", __FILE__, __LINE__);
    }
    // The words of a parsed IPv4 address are at most 255, so the narrowing loses nothing for them.
    return {static_cast<uint8_t>(m_words[0]), static_cast<uint8_t>(m_words[1]), static_cast<uint8_t>(m_words[2]),
            static_cast<uint8_t>(m_words[3])};
}

}  // namespace pk::net
