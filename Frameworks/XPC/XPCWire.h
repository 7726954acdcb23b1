// Private to fw_xpc: the messages on the wire. Each frame holds one binary property list:
//   {"k": kind, "i": call id, "s": full selector, "n": argument count, "a": {"0": arg0, ...},
//    "r": whether a reply is wanted, "c": error code, "d": error text}
// Arguments travel in a dictionary keyed by position so that nil (left out) keeps its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace ns::xpc {

enum class MessageKind : int64_t {
  Accept = 0,  // listener to client, first frame: the connection was accepted
  Call = 1,
  Reply = 2,
  Error = 3,   // the call was refused by the receiver (its error handler runs)
};

inline constexpr size_t kMaxArguments = 64;

struct Message {
  MessageKind kind = MessageKind::Call;
  uint64_t id = 0;
  std::string selector;
  Array arguments;  // nil entries are empty values
  bool wantsReply = false;
  int64_t errorCode = 0;
  std::string errorText;
};

std::optional<std::vector<uint8_t>> encodeMessage(const Message& message, std::string* error = nullptr);
std::optional<Message> decodeMessage(const std::vector<uint8_t>& bytes);

}  // namespace ns::xpc
