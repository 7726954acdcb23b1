// Tests read one policy part from a document text, and ask what a refused document's exception says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/XmlReader.h"

namespace policytest {

// The part read from `document` (with what its Read takes after the reader); with `toContent` the reader
// first moves to the document's element.
template <typename Part, typename... Arguments>
Part ReadPart(const std::string& document, bool toContent, const Arguments&... arguments) {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    if (toContent) reader.MoveToContent();
    Part part;
    part.Read(reader, arguments...);
    return part;
}

// The message of the exception of that type `read` throws ("<none>" when nothing was thrown).
template <typename Exception, typename Read>
std::string FailureOf(Read&& read) {
    try {
        read();
    } catch (const Exception& e) {
        return e.GetErrorMessage();
    }
    return "<none>";
}

}  // namespace policytest
