/*
 * Turns a slot's stored text into a serial number and fingerprint and back, and decides whether
 * two records mean one certificate.
 */
#include "Common/PlatformKit/certstore/SlotRecord.h"

#include <algorithm>
#include <cctype>

namespace pk::crypto {

namespace {

constexpr size_t kFingerprintLength = 40;

bool IsFingerprint(const std::string& text) {
    return text.size() == kFingerprintLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Blanks go and letters become upper case, so "0a 1B" and "0A1B" both give "0A1B". Leading zeros
// stay: "1" and "01" differ.
std::string SerialKey(const std::string& serial) {
    std::string key;
    for (const char c : serial)
        if (c != ' ') key += char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

CSlotRecord CSlotRecord::Parse(const std::string& text) {
    const size_t separator = text.rfind(';');
    // Only 40 hexadecimal digits after the last semicolon count as a fingerprint; otherwise the
    // whole text, semicolon included, is the serial number.
    if (separator != std::string::npos && IsFingerprint(text.substr(separator + 1)))
        return {text.substr(0, separator), Upper(text.substr(separator + 1))};
    return {text, {}};
}

std::string CSlotRecord::Format() const {
    return fingerprint.empty() ? serialNumber : serialNumber + ";" + Upper(fingerprint);
}

bool CSlotRecord::NamesSameCertificate(const CSlotRecord& other) const {
    if (!fingerprint.empty() && !other.fingerprint.empty()) return fingerprint == other.fingerprint;
    // Two records without serial numbers do not match here, although their keys would be equal.
    return !serialNumber.empty() && SerialKey(serialNumber) == SerialKey(other.serialNumber);
}

}  // namespace pk::crypto
