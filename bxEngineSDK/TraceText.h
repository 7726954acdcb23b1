// What a trace line shows of a call's arguments and replies. Secrets never reach it: bytes, protected
// data, credentials and the text of a token show as their kind and length only.
#pragma once

#include <string>

#include "Frameworks/Foundation/Value.h"

namespace bxEngineSDK {

// Whether the text under "String Value" of a reply is a secret (a token).
enum class StringValue { shown, secret };

// A reply dictionary for a trace line: its keys in order, each with its value, except "Data Value", the
// protected data and credential keys and (for a secret) "String Value", which show as "<kind: n bytes>".
std::string traceReply(const ns::Dictionary& reply, StringValue stringValue = StringValue::shown);
// An argument for a trace line; bytes always as their length, a secret text as its length.
std::string traceArgument(const ns::Value& value, bool secret = false);

}  // namespace bxEngineSDK
