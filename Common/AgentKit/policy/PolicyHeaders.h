#pragma once
// The "header" children of a route or content-source document: "name:value", percent-encoded as a whole.

#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy::xml {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// From the element whose attributes the reader stands on, to its end tag. A text that does not split into
// exactly one name and one value is dropped silently; a field that could not be sent as one header (a name
// that is not a token, a control character anywhere, after the value replacements) is dropped with a
// warning. The end of the input fails with CInvalidOperationException(endOfInputMessage).
HeaderPairs ReadHeaders(pk::CXmlReader& reader, const char* elementName, const std::string& endOfInputMessage,
                        const char* function, const HeaderPairs& valueReplacements);

}  // namespace ak::policy::xml
