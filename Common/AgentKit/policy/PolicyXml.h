#pragma once
// Small helpers of the policy parts' pull-loop readers.

#include <cstring>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy::xml {

inline bool IsElement(pk::CXmlReader& reader, const char* name) {
    return reader.GetNodeType() == pk::XmlNodeType::Element && std::strcmp(reader.GetLocalName(), name) == 0;
}

inline bool IsEndElement(pk::CXmlReader& reader, const char* name) {
    return reader.GetNodeType() == pk::XmlNodeType::EndElement && std::strcmp(reader.GetLocalName(), name) == 0;
}

[[noreturn]] inline void ThrowInvalidOperation(const char* message, const char* function, int line) {
    throw pk::CInvalidOperationException(message, function, __FILE__, line);
}

// A reader must be called on its own element.
inline void ExpectElement(pk::CXmlReader& reader, const char* name, const char* function) {
    if (!IsElement(reader, name)) ThrowInvalidOperation("Unexpected element", function, __LINE__);
}

// The next node of the walk inside an element; the end of the input fails with the reader's text.
inline void ReadWithin(pk::CXmlReader& reader, const char* endOfInputMessage, const char* function) {
    if (reader.Read() == pk::XmlNodeType::None) ThrowInvalidOperation(endOfInputMessage, function, __LINE__);
}

}  // namespace ak::policy::xml
