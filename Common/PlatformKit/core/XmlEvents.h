#pragma once
// pk::ParseXmlEvents: one pass of libxml2's event parser over an in-memory document, without building a
// tree. The handler sees the nodes the pull reader (CXmlReader) would stop on, in the same order and with
// the same types and values, so a document reader can move from one to the other without changing what it
// accepts. The document must be well-formed before any verdict about its content: a malformed one fails
// with "Failed to read" even when a handler threw first. A document type declaration is refused the same
// way: no DTD is read and no entity is expanded. Nothing is fetched over the network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/PlatformKit/core/XmlReader.h"

namespace pk {

// An element's start as the event parser hands it over; valid only during the call.
class CXmlEventElement {
public:
    CXmlEventElement(const char* localName, const void* attributes, int count, bool selfClosing)
        : m_localName(localName), m_attributes(attributes), m_count(count), m_selfClosing(selfClosing) {}

    const char* GetLocalName() const { return m_localName; }
    bool IsNamed(const char* name) const;
    // Written as <a/>: no end element follows.
    bool IsEmptyElement() const { return m_selfClosing; }
    // The value of the attribute of that name without a prefix (as CXmlReader::MoveToAttributeByName without
    // a namespace finds it), or null. The text stays valid until the next call.
    const char* FindAttribute(const char* name) const;
    // As CXmlReader::GetAttributeAs: an absent attribute throws CArgumentException "Attribute '<name>' not found".
    const char* GetAttribute(const char* name) const;

private:
    const char* m_localName;
    const void* m_attributes;
    int m_count;
    bool m_selfClosing;
    mutable std::string m_decoded;
};

class CXmlEventHandler {
public:
    virtual ~CXmlEventHandler() = default;
    virtual void OnElement(const CXmlEventElement& element) = 0;
    virtual void OnEndElement(const char* localName) = 0;
    // Text (all of it between two other nodes; SignificantWhitespace when blank), CDATA, Comment and
    // ProcessingInstruction nodes.
    virtual void OnContent(XmlNodeType type, std::string_view value) = 0;
};

// Throws CInvalidOperationException "Failed to read" for a document that is not well-formed (or declares a
// document type), else the first exception a handler call threw; after that throw the handler sees no more.
void ParseXmlEvents(const std::vector<uint8_t>& document, CXmlEventHandler& handler);

namespace details {
// libxml2's process-wide set-up, once, before any parser runs.
void InitializeXmlParser();
}  // namespace details

}  // namespace pk
