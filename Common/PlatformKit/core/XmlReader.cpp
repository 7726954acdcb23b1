/*
 * Steps through an in-memory XML document node by node on top of libxml2's text reader and
 * converts names and values to typed results. One cursor is the shared state: Read, the attribute
 * moves and longer moves such as Skip or MoveToContent all shift it, so text obtained earlier must
 * be copied before the next step. Negative results from libxml2 become exceptions, while zero
 * stays an ordinary "no" or "end". CXmlAttribute and CXmlAttributeRange store no names or values;
 * they look through an accessor at that same cursor. A fresh reader stands on no node until the
 * first Read.
 */
#include "Common/PlatformKit/core/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/XmlEvents.h"

namespace pk {

namespace {

// libxml2 text is UTF-8 in unsigned chars. These casts change only the pointer type, so ownership
// and lifetime stay as they were.
const char* AsText(const xmlChar* text) { return reinterpret_cast<const char*>(text); }
const xmlChar* AsXml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

[[noreturn]] void ThrowInvalidOperation(const std::string& message, const char* function) {
    throw CInvalidOperationException(message, function, __FILE__, __LINE__);
}

// Parse errors reach the caller as exceptions; libxml2 would also print them on standard error.
void IgnoreStructuredError(void*, xmlErrorPtr) {}

}  // namespace

class CXmlReaderImpl {
public:
    explicit CXmlReaderImpl(const std::vector<uint8_t>& buffer) {
        details::InitializeXmlParser();
        // libxml2 takes the length as an int, so a size above INT_MAX would be changed by the cast
        // below.
        if (buffer.size() > static_cast<size_t>(INT_MAX))
            ThrowInvalidOperation("Cannot create an xmlTextReader", "CXmlReaderImpl");
        // data() of an empty vector may be null; this gives libxml2 a real pointer to go with the
        // length 0.
        static const char kEmpty[] = "";
        const char* data = buffer.empty() ? kEmpty : reinterpret_cast<const char*>(buffer.data());
        // Only "no network". No XML_PARSE_HUGE: documents are read before their signature is checked,
        // and libxml2's default limits are far above any real document.
        reader = xmlReaderForMemory(data, static_cast<int>(buffer.size()), nullptr, nullptr, XML_PARSE_NONET);
        // Throwing here leaks nothing: no reader exists, and the destructor does not run for an
        // object whose constructor threw.
        if (!reader) ThrowInvalidOperation("Cannot create an xmlTextReader", "CXmlReaderImpl");
        xmlTextReaderSetStructuredErrorHandler(reader, IgnoreStructuredError, nullptr);
    }
    ~CXmlReaderImpl() { xmlFreeTextReader(reader); }

    xmlTextReaderPtr reader = nullptr;
};

CXmlReader::CXmlReader(const std::vector<uint8_t>& buffer) : m_impl(std::make_unique<CXmlReaderImpl>(buffer)) {}

// Defined here because the header only forward-declares CXmlReaderImpl, and unique_ptr needs the
// complete type to delete it.
CXmlReader::~CXmlReader() = default;

// libxml2 answers 1 for a node, 0 at the end and a negative number on a parse error. Errors
// surface only when the parser reaches them, so nodes before a malformed place have already been
// handed out.
XmlNodeType CXmlReader::Read() {
    int result = xmlTextReaderRead(m_impl->reader);
    if (result < 0) ThrowInvalidOperation("Failed to read", "Read");
    if (result == 0) return XmlNodeType::None;
    return GetNodeType();
}

XmlNodeType CXmlReader::GetNodeType() {
    int type = xmlTextReaderNodeType(m_impl->reader);
    if (type < 0) ThrowInvalidOperation("Failed to get node type", "GetNodeType");
    // XmlDeclaration, 17, is the last enumerator; the check keeps the cast below from producing a
    // value outside XmlNodeType.
    if (type >= 18) {
        std::string actual = std::to_string(type);
        throw CArgumentOutOfRangeException("type", actual.c_str(), "'Invalid node type", "Convert", __FILE__, __LINE__);
    }
    return static_cast<XmlNodeType>(type);
}

int CXmlReader::GetDepth() {
    int depth = xmlTextReaderDepth(m_impl->reader);
    if (depth < 0) ThrowInvalidOperation("Cannot determine current depth", "GetDepth");
    return depth;
}

const char* CXmlReader::GetLocalName() {
    XmlNodeType type = GetNodeType();
    // libxml2 gives other nodes made-up names such as "#text". Returning "" keeps those from being
    // mistaken for element names.
    if (type != XmlNodeType::Element && type != XmlNodeType::Attribute && type != XmlNodeType::EndElement) return "";
    const xmlChar* name = xmlTextReaderConstLocalName(m_impl->reader);
    if (!name) ThrowInvalidOperation("Cannot get local name", "GetLocalName");
    return AsText(name);
}

// A node without a value, such as an element, throws here; element text has to be read from the
// text node inside it.
const char* CXmlReader::GetValue() {
    const xmlChar* value = xmlTextReaderConstValue(m_impl->reader);
    if (!value) ThrowInvalidOperation("Cannot get value", "GetValue");
    return AsText(value);
}

bool CXmlReader::IsEmptyElement() {
    int result = xmlTextReaderIsEmptyElement(m_impl->reader);
    if (result < 0) ThrowInvalidOperation("Failed to determine if is empty element", "IsEmptyElement");
    return result == 1;
}

bool CXmlReader::HasChildren() {
    // Expanding parses the whole subtree of the current node into memory but leaves the cursor in
    // place. On a large element this costs far more than a single Read.
    xmlNodePtr node = xmlTextReaderExpand(m_impl->reader);
    if (!node) ThrowInvalidOperation("Cannot get current node pointer", "HasChildren");
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) return true;
    return false;
}

bool CXmlReader::GetEof() {
    int state = xmlTextReaderReadState(m_impl->reader);
    if (state < 0) ThrowInvalidOperation("Cannot get reader state", "GetEof");
    // The node type is None both before the first Read and after the last node, so the reader
    // state is needed to tell the two apart.
    return state == XML_TEXTREADER_MODE_EOF && GetNodeType() == XmlNodeType::None;
}

// True means the cursor really moved from an attribute back to its element. Standing on the
// element already gives false, so false is not an error.
bool CXmlReader::MoveToElement() {
    XmlNodeType type = GetNodeType();
    if (type != XmlNodeType::Element && type != XmlNodeType::Attribute && type != XmlNodeType::EndElement) return false;
    int result = xmlTextReaderMoveToElement(m_impl->reader);
    if (result < 0) ThrowInvalidOperation("Failed to move to element", "MoveToElement");
    return result == 1;
}

bool CXmlReader::MoveToAttributeByName(const char* name, const char* namespaceURI) {
    // An empty namespace counts as none. The second form then compares the name as written, prefix
    // included: "p:id" is found as "p:id", not as "id".
    int result = (namespaceURI && *namespaceURI)
                     ? xmlTextReaderMoveToAttributeNs(m_impl->reader, AsXml(name), AsXml(namespaceURI))
                     : xmlTextReaderMoveToAttribute(m_impl->reader, AsXml(name));
    if (result < 0)
        ThrowInvalidOperation(CString::Format("Failed to move attribute '%s'", name ? name : ""),
                              "MoveToAttributeByName");
    return result == 1;
}

bool CXmlReader::MoveToFirstAttribute() {
    int result = xmlTextReaderMoveToFirstAttribute(m_impl->reader);
    if (result < 0) ThrowInvalidOperation("Failed to move to first attribute", "MoveToFirstAttribute");
    return result == 1;
}

bool CXmlReader::MoveToNextAttribute() {
    int result = xmlTextReaderMoveToNextAttribute(m_impl->reader);
    if (result < 0) ThrowInvalidOperation("Failed to move to next attribute", "MoveToNextAttribute");
    return result == 1;
}

// An attribute is left first, so the walk judges its owning element and returns that at once.
// Comments, processing instructions and blank text are passed over.
XmlNodeType CXmlReader::MoveToContent() {
    if (GetNodeType() == XmlNodeType::Attribute) MoveToElement();
    while (true) {
        XmlNodeType type = GetNodeType();
        switch (type) {
            case XmlNodeType::Element:
            case XmlNodeType::Text:
            case XmlNodeType::CDATA:
            case XmlNodeType::EndElement:
                return type;
            default:
                break;
        }
        // None with GetEof false means that nothing has been read yet, in which case the walk goes
        // on to the first Read.
        if (type == XmlNodeType::None && GetEof()) return XmlNodeType::None;
        if (Read() == XmlNodeType::None) return XmlNodeType::None;
    }
}

XmlNodeType CXmlReader::Skip(XmlReaderSkipType skipType) {
    if (skipType == XmlReaderSkipType::ToEndOfDocument) {
        // Each step still parses, so malformed XML in the rest of the document throws instead of
        // being skipped silently.
        while (Read() != XmlNodeType::None) {
        }
        return XmlNodeType::None;
    }
    // The depth of an attribute is one more than that of its element. Without this move the end
    // tag would not match the depth taken below.
    if (GetNodeType() == XmlNodeType::Attribute) MoveToElement();
    XmlNodeType type = GetNodeType();
    // No end tag will follow here, so searching for one would run past this node. For <a/>,
    // SkipElement reads on, while ToEndElement stays and returns Element.
    if (type != XmlNodeType::Element || IsEmptyElement())
        return skipType == XmlReaderSkipType::SkipElement ? Read() : type;

    const int depth = GetDepth();
    // Copied because the reader's own text is valid only until the next Read.
    const std::string name = GetLocalName();
    while (true) {
        XmlNodeType next = Read();
        if (next == XmlNodeType::None)
            ThrowInvalidOperation(
                CString::Format("Badly formed XML. End of file found with no closing tag from element '%s'", name),
                "Skip");
        // Depth tells nested elements of the same name apart. In <a><a>x</a></a> with the outer
        // element at depth 0, the inner end tag is at depth 1 and is passed; the outer one at
        // depth 0 matches.
        if (next == XmlNodeType::EndElement && GetDepth() == depth && name == GetLocalName())
            return skipType == XmlReaderSkipType::SkipElement ? Read() : XmlNodeType::EndElement;
    }
}

// Text and comments before the first child are passed over. For <a>text<b/></a> the cursor ends on
// b and the result is true; for <a/> it does not move at all.
bool CXmlReader::ReadToDescendant() {
    if (GetNodeType() != XmlNodeType::Element || IsEmptyElement()) return false;
    const int depth = GetDepth();
    const std::string name = GetLocalName();
    while (true) {
        XmlNodeType next = Read();
        if (next == XmlNodeType::None)
            ThrowInvalidOperation(
                CString::Format("Badly formed XML. End of file found with no closing tag from element '%s'", name),
                "ReadToDescendant");
        // This can only be the end tag of the starting element, since a child's start tag would
        // have ended the loop earlier.
        if (next == XmlNodeType::EndElement) return false;
        if (next == XmlNodeType::Element) {
            if (GetDepth() != depth + 1)
                ThrowInvalidOperation(CString::Format("Badly formed XML at element '%s'", name), "ReadToDescendant");
            return true;
        }
    }
}

// The current node is tested before any Read, so a match there returns without moving. To find the
// next element of the same name, the caller must first step off this one.
bool CXmlReader::MoveToElementNamed(const char* name) {
    if (!name || !*name)
        throw CArgumentException("name", "Name cannot be null or empty.", "MoveToElementNamed", __FILE__, __LINE__);
    while (true) {
        XmlNodeType type = GetNodeType();
        if (type == XmlNodeType::Element && std::strcmp(GetLocalName(), name) == 0) return true;
        if (type == XmlNodeType::None && GetEof()) return false;
        // The result can be ignored: the next round asks for the node type again, and a parse
        // error leaves through the exception.
        Read();
    }
}

// A leading comment is skipped, so <a><!--c-->hi</a> gives true with the cursor on "hi". Blank
// text does not count as Text, and a child element, CDATA or the end tag gives false with the
// cursor left there.
bool CXmlReader::MoveToElementText() {
    if (GetNodeType() != XmlNodeType::Element || IsEmptyElement()) return false;
    Read();
    return MoveToContent() == XmlNodeType::Text;
}

void CXmlReader::ThrowAttributeNotFound(const char* name) {
    throw CArgumentException("name", CString::Format("Attribute '%s' not found", name ? name : ""), "GetAttributeAs",
                             __FILE__, __LINE__);
}

template <>
std::string CXmlReader::GetAttributeAs<std::string>(const char* name, const char* namespaceURI) {
    // The converter copies the value into a string of its own, which outlives the next move of the
    // reader.
    return GetAttributeAs<std::string>(
        name, [](const char* value) { return std::string(value); }, namespaceURI);
}

template <>
unsigned int CXmlReader::GetOptionalAttributeAs<unsigned int>(const char* name, unsigned int defaultValue,
                                                              const char* namespaceURI) {
    // The default covers only an absent attribute; one that is present goes to the conversion
    // whatever its text. When found, the cursor is left on the attribute.
    if (!MoveToAttributeByName(name, namespaceURI)) return defaultValue;
    return CConvert::ToUInt32(GetValue(), 10);
}

// Compares with the attribute the accessor stands on now, so an object kept across a step of the
// walk answers for the new attribute. A null name matches nothing.
bool CXmlAttribute::IsNamed(const char* name) const {
    return name && std::strcmp(m_accessor->GetLocalName(), name) == 0;
}

template <>
int CXmlAttribute::GetValueAs<int>() const {
    return CConvert::ToInt32(GetValue(), 10);
}
template <>
unsigned int CXmlAttribute::GetValueAs<unsigned int>() const {
    return CConvert::ToUInt32(GetValue(), 10);
}
template <>
unsigned short CXmlAttribute::GetValueAs<unsigned short>() const {
    return CConvert::ToUInt16(GetValue(), 10);
}
template <>
unsigned long CXmlAttribute::GetValueAs<unsigned long>() const {
    return CConvert::ToUInt64(GetValue(), 10);
}
template <>
unsigned long long CXmlAttribute::GetValueAs<unsigned long long>() const {
    return CConvert::ToUInt64(GetValue(), 10);
}
template <>
unsigned char CXmlAttribute::GetValueAs<unsigned char>() const {
    // Larger numbers wrap instead of failing: "300" becomes 44, which is 300 - 256.
    return static_cast<unsigned char>(CConvert::ToUInt32(GetValue(), 10) & 0xFF);
}
template <>
CUtcDateTime CXmlAttribute::GetValueAs<CUtcDateTime>() const {
    return CUtcDateTime::FromRoundTripString(GetValue());
}
template <>
CUrl CXmlAttribute::GetValueAs<CUrl>() const {
    return CUrl(GetValue());
}

// The adapter keeps a plain pointer to the reader, so the reader must outlive the range.
CXmlAttributeRange::CXmlAttributeRange(CXmlReader& reader)
    : CXmlAttributeRange(std::make_unique<CXmlReader::AttributeAccessorAdapter>(&reader)) {}

CXmlAttributeRange::CXmlAttributeRange(std::unique_ptr<details::CXmlAttributeAccessor> accessor)
    : m_accessor(std::move(accessor)) {
    ValidateReaderPosition();
}

void CXmlAttributeRange::ValidateReaderPosition() {
    XmlNodeType type = m_accessor->GetNodeType();
    if (type != XmlNodeType::Element && type != XmlNodeType::Attribute)
        ThrowInvalidOperation("Reader must be positioned on an element or attribute", "ValidateReaderPosition");
}

CXmlAttributeRange::iterator CXmlAttributeRange::begin() {
    // Checked again because the reader may have moved since construction. Starting from an
    // attribute is allowed, and a second begin() returns to the first attribute.
    ValidateReaderPosition();
    // Without attributes the walk is empty: end() holds a null accessor, the same state an
    // iterator takes after the last attribute.
    if (!m_accessor->MoveToFirstAttribute()) return end();
    return iterator(m_accessor.get());
}

// Case and spaces count, so "True" and " true" both throw. Null is treated as empty text and
// throws as well.
template <>
bool CXmlConvert::To<bool>(const char* text) {
    const char* value = text ? text : "";
    if (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0) return true;
    if (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0) return false;
    throw CArgumentException("value", CString::Format("Invalid argument for value: '%s'", value), "To", __FILE__,
                             __LINE__);
}

template <>
unsigned int CXmlConvert::To<unsigned int>(const char* text) {
    return CConvert::ToUInt32(text ? text : "", 10);
}

template <>
CUtcDateTime CXmlConvert::To<CUtcDateTime>(const char* text) {
    return CUtcDateTime::FromRoundTripString(text ? text : "");
}

template <>
CUrl CXmlConvert::To<CUrl>(const char* text) {
    return CUrl(text ? text : "");
}

template <>
std::vector<uint8_t> CXmlConvert::To<std::vector<uint8_t>>(const char* text) {
    return CConvert::FromBase64String(text ? text : "");
}

template <>
CGuid CXmlConvert::To<CGuid>(const char* text) {
    const char* value = text ? text : "";
    CGuid guid;
    if (!guid.TryParse(value))
        throw CArgumentException("value", CString::Format("Invalid Guid format for argument value: '%s'", value), "To",
                                 __FILE__, __LINE__);
    return guid;
}

}  // namespace pk
