/*
 * Packs a dictionary into a length-prefixed binary property list and unpacks it from bytes that
 * may arrive in pieces. The reader gathers pieces in add(), complete() compares what is there with
 * the declared length, and decode() parses the body; decodeControlMessage takes the same path for
 * a whole buffer. The size bound is applied in both directions.
 */
#include "Frameworks/System/LaunchControl.h"

#include "Frameworks/Foundation/PropertyList.h"

namespace sys::launchd {

namespace {

// The caller must have made sure of four bytes. Without the unsigned char step a byte of 0x80 or
// more would be sign-extended. Bytes 00 00 01 02 give 258.
std::size_t declaredLength(const std::string& buffer) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(buffer[0])) << 24) |
           (static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(buffer[2])) << 8) |
           static_cast<std::size_t>(static_cast<unsigned char>(buffer[3]));
}

}  // namespace

std::optional<std::string> encodeControlMessage(const ns::Dictionary& message) {
    const auto body =
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(message), ns::PropertyListFormat::Binary);
    // The bound also guarantees that the size fits the four length bytes.
    if (!body || body->size() > kMaxControlMessageBytes) return std::nullopt;
    const std::size_t n = body->size();
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    bytes.append(body->begin(), body->end());
    return bytes;
}

bool ControlMessageReader::add(const char* bytes, std::size_t length, std::string* reason) {
    // Never keep more than one message: whatever follows a complete one is dropped.
    if (complete()) return true;
    buffer_.append(bytes, length);
    // Judged as soon as the length itself is in, so an oversized message is refused without
    // waiting for its body.
    if (buffer_.size() >= 4 && declaredLength(buffer_) > kMaxControlMessageBytes) {
        if (reason) *reason = "the message is longer than " + std::to_string(kMaxControlMessageBytes) + " bytes";
        return false;
    }
    // With a declared length of 10, a buffer of 20 bytes is cut to 14.
    if (complete()) buffer_.resize(4 + declaredLength(buffer_));
    return true;
}

bool ControlMessageReader::complete() const {
    return buffer_.size() >= 4 && buffer_.size() >= 4 + declaredLength(buffer_);
}

std::optional<ns::Dictionary> ControlMessageReader::decode(std::string* reason) const {
    if (!complete()) {
        if (reason) *reason = "the message is incomplete";
        return std::nullopt;
    }
    const std::size_t length = declaredLength(buffer_);
    ns::ErrorPtr error;
    ns::PropertyListFormat format{};
    auto value = ns::PropertyListSerialization::propertyListWithBytes(buffer_.data() + 4, length, &error, &format);
    // A property list in another format is refused even though it parses.
    if (!value || format != ns::PropertyListFormat::Binary || !value->isDictionary()) {
        if (reason) *reason = "the message is not a binary property-list dictionary";
        return std::nullopt;
    }
    return std::move(*value->dictionary());
}

std::optional<ns::Dictionary> decodeControlMessage(const std::string& bytes, std::string* reason) {
    ControlMessageReader reader;
    if (!reader.add(bytes.data(), bytes.size(), reason)) return std::nullopt;
    return reader.decode(reason);
}

}  // namespace sys::launchd
