#pragma once
// pk::net::CIPAddress: one IPv4 or IPv6 address, parsed and printed as inet_pton/inet_ntop do.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace pk::net {

class CIPAddress {
public:
    enum class Family : int32_t { IPv4 = 1, IPv6 = 2 };
    // IPv4: words 0..3 are the four octets, 4..7 are 0. IPv6: the eight 16-bit groups in order.
    using Words = std::array<uint16_t, 8>;

    constexpr CIPAddress() = default;
    constexpr CIPAddress(Family family, const Words& words) : m_family(family), m_words(words) {}

    static const CIPAddress Any;           // 0.0.0.0
    static const CIPAddress Loopback;      // 127.0.0.1
    static const CIPAddress IPv6Any;       // ::
    static const CIPAddress IPv6Loopback;  // ::1

    // Text with a ':' is IPv6 (no zone suffix), else text with a '.' is dotted-decimal IPv4; other text
    // and invalid addresses throw CArgumentException.
    static CIPAddress Parse(const std::string& text);
    // Throws CInvalidOperationException for a family other than IPv4 and IPv6.
    std::string ToString() const;
    // Throws CInvalidOperationException "Not an IPv4 address" unless the family is IPv4.
    std::array<uint8_t, 4> GetIPv4Components() const;

    Family GetFamily() const { return m_family; }
    const Words& GetWords() const { return m_words; }

    // Every IPv4 address sorts below every IPv6 address; within a family the octets or 16-bit groups
    // decide, most significant first.
    friend constexpr auto operator<=>(const CIPAddress&, const CIPAddress&) = default;

private:
    Family m_family{};
    Words m_words{};
};

inline constexpr CIPAddress CIPAddress::Any{Family::IPv4, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CIPAddress CIPAddress::Loopback{Family::IPv4, {127, 0, 0, 1, 0, 0, 0, 0}};
inline constexpr CIPAddress CIPAddress::IPv6Any{Family::IPv6, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CIPAddress CIPAddress::IPv6Loopback{Family::IPv6, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace pk::net
