/*
 * Walks an element's nodes and turns the text of its "header" elements into name and value pairs,
 * filling in replacements and leaving out fields unfit to send.
 */
#include "Common/AgentKit/policy/PolicyHeaders.h"

#include "Common/AgentKit/policy/PolicyXml.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/HttpHeaderField.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/Url.h"

namespace ak::policy::xml {

HeaderPairs ReadHeaders(pk::CXmlReader& reader, const char* elementName, const std::string& endOfInputMessage,
                        const char* function, const HeaderPairs& valueReplacements) {
    HeaderPairs headers;
    reader.MoveToElement();
    // A self-closed element has no end tag, so the loop below would run past it.
    if (reader.IsEmptyElement()) return headers;
    pk::XmlNodeType type = reader.GetNodeType();
    for (;;) {
        if (type == pk::XmlNodeType::None)
            throw pk::CInvalidOperationException(endOfInputMessage, function, __FILE__, __LINE__);
        if (IsEndElement(reader, elementName)) return headers;
        if (IsElement(reader, "header")) {
            type = reader.Read();
            // A header without text (empty, a comment, CDATA) is dropped; the node reached is looked at
            // next, so a self-closed last header does not step over the closing tag.
            if (type != pk::XmlNodeType::Text) continue;
            // Decoding comes before the split, so an encoded colon separates too: "X-Id%3A7" gives
            // "X-Id" and "7", while "a:b:c" gives three pieces and is dropped.
            const auto pieces =
                pk::CString::Split(pk::CUrl::UrlDecode(reader.GetValue()), ":", pk::StringComparison::Ordinal);
            if (pieces.size() == 2) {
                std::string value =
                    valueReplacements.empty()
                        ? pieces[1]
                        : pk::CString::ReplaceAllOf(pieces[1], valueReplacements, pk::StringComparison::Ordinal);
                // Checked after the replacements, so a control character brought in by a
                // replacement is caught as well. Replacements touch the value, not the name.
                if (pk::http::IsSafeHeaderField(pieces[0], value)) {
                    headers.emplace_back(pieces[0], std::move(value));
                } else if (pk::CTrace::ShouldTrace(pk::TraceLevel::Warning)) {
                    // The value is never shown: headers carry credentials.
                    pk::CTrace::Trace('W', __FILE__, __LINE__,
                                      "Header '%s' dropped: its name is not an HTTP token or it holds a control "
                                      "character.",
                                      pk::CUrl::UrlEncode(pieces[0]));
                }
            }
        }
        type = reader.Read();
    }
}

}  // namespace ak::policy::xml
