/*
 * Renders call arguments and reply dictionaries as text for trace lines, choosing for each value
 * between its content and a summary. traceReply walks a reply, marks values whose keys are on the
 * hidden list, and passes each one to traceArgument. That prints the content only if the value is
 * neither marked secret nor found by hasBytesInside to carry bytes; otherwise lengthOf supplies
 * the summary.
 */
#include "bxEngineSDK/TraceText.h"

#include <array>
#include <string_view>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"

namespace bxEngineSDK {
namespace {

// Keys whose values are protected bytes, credentials or their contexts, whatever kind they arrive as.
const std::array<std::string_view, 7> kHiddenKeys{RDK_DataValue,
                                                  RDK_ProtectedDataValue,
                                                  RDK_EncContext,
                                                  RDK_ProtectedUserNameData,
                                                  RDK_ProtectedPasswordData,
                                                  RDK_ProtectedUserNameContext,
                                                  RDK_ProtectedPasswordContext};

// Kinds other than data and text show their class name alone, without a size.
std::string lengthOf(const ns::Value& value) {
    if (value.isEmpty()) return "(null)";
    if (auto data = value.data()) return "<NSData: " + std::to_string(data->size()) + " bytes>";
    if (auto text = value.string()) return "<NSString: " + std::to_string(text->size()) + " bytes>";
    return "<" + ns::classNameOfValue(value) + ">";
}

bool hasBytesInside(const ns::Value& value) {
    // A coded object counts as bytes without a look inside. One data item is enough to have a
    // whole array summarised, its texts included.
    if (value.isData() || value.isObject()) return true;
    if (auto array = value.array())
        for (const auto& item : *array)
            if (hasBytesInside(item)) return true;
    if (auto dictionary = value.dictionary())
        for (const auto& [key, item] : *dictionary)
            if (hasBytesInside(item)) return true;
    return false;
}

}  // namespace

std::string traceArgument(const ns::Value& value, bool secret) {
    // Collections and coded objects that carry bytes show as their kind: the bytes may be anything.
    if (secret || hasBytesInside(value)) return lengthOf(value);
    if (value.isEmpty()) return "(null)";
    return value.description();
}

std::string traceReply(const ns::Dictionary& reply, StringValue stringValue) {
    // A 4-byte data value under the key k gives "{ k = <NSData: 4 bytes>; }", and an empty reply
    // gives "{ }".
    std::string text = "{";
    for (const auto& [key, value] : reply) {
        bool hidden = stringValue == StringValue::secret && key == RDK_StringValue;
        for (std::string_view secretKey : kHiddenKeys) hidden = hidden || key == secretKey;
        text += " " + key + " = " + traceArgument(value, hidden) + ";";
    }
    return text + " }";
}

}  // namespace bxEngineSDK
