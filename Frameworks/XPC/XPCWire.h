// Private to fw_xpc: the messages on the wire, in a tagged binary encoding of our own (no property list):
//   kind byte; Call: varint id, selector text, reply flag, arguments; Reply: varint id, arguments;
//   Error: varint id, zigzag code, text; Accept and Hello: nothing.
//   Arguments: varint count, then one value each; only an argument may be nil, so that nil keeps its place.
//   Values: one tag byte, then the kind's body (texts and data: varint length, then the bytes; containers:
//   varint count, then members; dictionary keys strictly ascending, so a decode is linear and canonical).
// Decoding refuses what the property-list path refused (nil inside a collection, NUL or invalid UTF-8 in
// a text, the reserved class key, nesting past 256, an oversized frame), every truncation and trailing
// byte, and bounds every length by the bytes left before it allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace ns::xpc {

enum class MessageKind : uint8_t {
    Accept = 0,  // listener to client, first frame: the connection was accepted
    Call = 1,
    Reply = 2,
    Error = 3,  // the call was refused by the receiver (its error handler runs)
    Hello = 4,  // client to listener, first frame: a real client speaks at once (silent peers are closed)
};

inline constexpr size_t kMaxArguments = 64;
// Values in one message: bounds the decoded size (each costs far more memory than its byte on the wire).
inline constexpr size_t kMaxValuesPerMessage = 1u << 20;
// One frame's payload; the same bound as the channel's frames.
inline constexpr size_t kMaxMessageSize = 64u * 1024 * 1024;

struct Message {
    MessageKind kind = MessageKind::Call;
    uint64_t id = 0;
    std::string selector;
    Array arguments;  // nil entries are empty values
    bool wantsReply = false;
    int64_t errorCode = 0;
    std::string errorText;
    // Decoded: what the message holds in memory at most (texts and data, and its values), never above
    // frameCharge of its frame.
    size_t decodedCost = 0;
};

// What a received frame of `length` bytes may cost once decoded, at most: the frame, its texts and data
// again, and each value it can hold (one a byte, up to kMaxValuesPerMessage) with its container's share.
// Charged before the frame is decoded, against its sender's budgets.
size_t frameCharge(size_t length);

std::optional<std::vector<uint8_t>> encodeMessage(const Message& message, std::string* error = nullptr);
// `error` (when given) says why a frame was refused.
std::optional<Message> decodeMessage(const uint8_t* bytes, size_t size, std::string* error = nullptr);
inline std::optional<Message> decodeMessage(const std::vector<uint8_t>& bytes, std::string* error = nullptr) {
    return decodeMessage(bytes.data(), bytes.size(), error);
}

}  // namespace ns::xpc
