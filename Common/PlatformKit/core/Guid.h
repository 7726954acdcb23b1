#pragma once
// pk::CGuid: the 16-byte identifier of engines, operations, tasks, agents, locks and content.
// Bytes are kept in text order: the first two hexadecimal digits of any text form are byte 0.

#include <array>
#include <cstdint>
#include <string>

namespace pk {

class CGuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    CGuid() = default;  // all zero
    explicit CGuid(const Bytes& bytes) : m_bytes(bytes) {}
    // Any of the N, D, B, P and X forms; other text throws CArgumentException "Invalid guid format".
    explicit CGuid(const std::string& value);

    // Tries N, D, B, P, X in that order. On failure the bytes are unspecified.
    bool TryParse(const std::string& value);
    bool ParseN(const std::string& value);
    bool ParseD(const std::string& value);
    bool ParseB(const std::string& value);
    bool ParseP(const std::string& value);
    bool ParseX(const std::string& value);

    // Upper-case text in the form named by the letter (N, D, B, P or X, either case); any other letter
    // throws CInvalidOperationException "Invalid string format".
    std::string ToString(char format) const;

    // A new random (version 4) identifier.
    static CGuid Generate();

    const Bytes& GetBytes() const { return m_bytes; }

    friend bool operator==(const CGuid& a, const CGuid& b) { return a.m_bytes == b.m_bytes; }
    friend bool operator!=(const CGuid& a, const CGuid& b) { return !(a == b); }

private:
    Bytes m_bytes{};
};

}  // namespace pk
