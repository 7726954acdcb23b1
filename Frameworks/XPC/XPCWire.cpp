#include "Frameworks/XPC/XPCWire.h"

#include "Frameworks/Foundation/PropertyList.h"

namespace ns::xpc {

std::optional<std::vector<uint8_t>> encodeMessage(const Message& message, std::string* error) {
  Dictionary body;
  body.emplace("k", Value(static_cast<int64_t>(message.kind)));
  if (message.id) body.emplace("i", Value(message.id));
  switch (message.kind) {
    case MessageKind::Accept:
      break;
    case MessageKind::Call:
      body.emplace("s", Value(message.selector));
      body.emplace("r", Value(message.wantsReply));
      [[fallthrough]];
    case MessageKind::Reply: {
      Dictionary arguments;
      for (size_t i = 0; i < message.arguments.size(); ++i)
        if (!message.arguments[i].isEmpty()) arguments.emplace(std::to_string(i), message.arguments[i]);
      body.emplace("n", Value(static_cast<uint64_t>(message.arguments.size())));
      body.emplace("a", Value(std::move(arguments)));
      break;
    }
    case MessageKind::Error:
      body.emplace("c", Value(message.errorCode));
      body.emplace("d", Value(message.errorText));
      break;
  }
  ErrorPtr failure;
  auto bytes = PropertyListSerialization::dataWithPropertyList(Value(std::move(body)), PropertyListFormat::Binary, &failure);
  if (!bytes && error) *error = failure ? failure->localizedDescription() : "cannot encode the message";
  return bytes;
}

std::optional<Message> decodeMessage(const std::vector<uint8_t>& bytes) {
  PropertyListFormat format{};
  auto value = PropertyListSerialization::propertyListWithData(bytes, nullptr, &format);
  if (!value || format != PropertyListFormat::Binary || !value->isDictionary()) return std::nullopt;
  Message message;
  auto kind = value->int64ForKey("k");
  if (!kind || *kind < 0 || *kind > 3) return std::nullopt;
  message.kind = static_cast<MessageKind>(*kind);
  if (const Value* id = value->find("i")) {
    auto v = id->isInteger() ? id->uint64Value() : std::nullopt;
    if (!v) return std::nullopt;
    message.id = *v;
  }
  switch (message.kind) {
    case MessageKind::Accept:
      break;
    case MessageKind::Call: {
      auto selector = value->stringForKey("s");
      auto wantsReply = value->boolForKey("r");
      if (!selector || selector->empty() || !wantsReply) return std::nullopt;
      message.selector = std::move(*selector);
      message.wantsReply = *wantsReply;
      if (message.wantsReply && message.id == 0) return std::nullopt;
      [[fallthrough]];
    }
    case MessageKind::Reply: {
      auto count = value->int64ForKey("n");
      const Value* arguments = value->find("a");
      if (!count || *count < 0 || size_t(*count) > kMaxArguments || !arguments || !arguments->isDictionary())
        return std::nullopt;
      message.arguments.resize(size_t(*count));
      for (const auto& [key, argument] : *arguments->dictionary()) {
        size_t index = 0;
        if (key.empty() || key.size() > 2 || key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        index = std::stoul(key);
        if (index >= message.arguments.size()) return std::nullopt;
        message.arguments[index] = argument;
      }
      break;
    }
    case MessageKind::Error: {
      auto code = value->int64ForKey("c");
      if (!code) return std::nullopt;
      message.errorCode = *code;
      message.errorText = value->stringForKey("d").value_or("");
      break;
    }
  }
  return message;
}

}  // namespace ns::xpc
