#pragma once
// pk::CXmlReader: the forward-only pull reader over an in-memory XML document, with the navigation
// steps and typed attribute reads the document readers share. Every failure is a pk::CException.
// Names and values handed out belong to the reader and stay valid until it moves on.

#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace pk {

// The numbering of libxml2's reader node types.
enum class XmlNodeType : int32_t {
    None = 0,
    Element = 1,
    Attribute = 2,
    Text = 3,
    CDATA = 4,
    EntityReference = 5,
    Entity = 6,
    ProcessingInstruction = 7,
    Comment = 8,
    Document = 9,
    DocumentType = 10,
    DocumentFragment = 11,
    Notation = 12,
    Whitespace = 13,
    SignificantWhitespace = 14,
    EndElement = 15,
    EndEntity = 16,
    XmlDeclaration = 17,
};

enum class XmlReaderSkipType : int32_t {
    SkipElement = 0,      // stop on the node after the element
    ToEndElement = 1,     // stop on the element's end tag
    ToEndOfDocument = 2,  // read to the end of the input
};

namespace details {
// Walks the attributes of the current element.
class CXmlAttributeAccessor {
public:
    virtual ~CXmlAttributeAccessor() = default;
    virtual bool MoveToFirstAttribute() = 0;
    virtual bool MoveToNextAttribute() = 0;
    virtual const char* GetLocalName() = 0;
    virtual const char* GetValue() = 0;
    virtual XmlNodeType GetNodeType() = 0;
};
}  // namespace details

class CXmlReaderImpl;

class CXmlReader {
public:
    // Reads the buffer in place: it must outlive the reader. Nothing is fetched over the network and no
    // external DTD or entity is loaded.
    explicit CXmlReader(const std::vector<uint8_t>& buffer);
    ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    // The next node's type, None at the end of the input; malformed XML throws "Failed to read".
    XmlNodeType Read();
    XmlNodeType GetNodeType();
    int GetDepth();
    // The local name of an element, attribute or end element; "" for other nodes.
    const char* GetLocalName();
    const char* GetValue();
    bool IsEmptyElement();
    // Whether the current element has at least one child element (text does not count).
    bool HasChildren();
    bool GetEof();

    bool MoveToElement();
    // By local name within the namespace when one is given, else by qualified name.
    bool MoveToAttributeByName(const char* name, const char* namespaceURI = nullptr);
    bool MoveToFirstAttribute();
    bool MoveToNextAttribute();

    // Moves to the next element, text, CDATA or end tag (staying when already on one).
    XmlNodeType MoveToContent();
    XmlNodeType Skip(XmlReaderSkipType type);
    // Moves to the current element's first child element; false (on its end tag) when it has none.
    bool ReadToDescendant();
    // The first element of that local name from the current node on, anywhere in the document.
    bool MoveToElementNamed(const char* name);
    // On a non-empty element: moves into it and answers whether its first content node is text.
    bool MoveToElementText();

    // The attribute's value through the converter; an absent attribute throws CArgumentException
    // "Attribute '<name>' not found". The reader stays on the attribute.
    template <typename T, typename Converter>
    requires std::invocable<Converter, const char*> T GetAttributeAs(const char* name, Converter converter,
                                                                     const char* namespaceURI = nullptr) {
        if (!MoveToAttributeByName(name, namespaceURI)) ThrowAttributeNotFound(name);
        return converter(GetValue());
    }
    // Only std::string: the value text itself.
    template <typename T>
    T GetAttributeAs(const char* name, const char* namespaceURI = nullptr);
    // Only unsigned int: the attribute in base 10 when present, else the default (the reader stays).
    template <typename T>
    T GetOptionalAttributeAs(const char* name, T defaultValue, const char* namespaceURI = nullptr);

    class AttributeAccessorAdapter : public details::CXmlAttributeAccessor {
    public:
        explicit AttributeAccessorAdapter(CXmlReader* reader) : m_reader(reader) {}
        bool MoveToFirstAttribute() override { return m_reader->MoveToFirstAttribute(); }
        bool MoveToNextAttribute() override { return m_reader->MoveToNextAttribute(); }
        const char* GetLocalName() override { return m_reader->GetLocalName(); }
        const char* GetValue() override { return m_reader->GetValue(); }
        XmlNodeType GetNodeType() override { return m_reader->GetNodeType(); }

    private:
        CXmlReader* m_reader;
    };

private:
    [[noreturn]] static void ThrowAttributeNotFound(const char* name);

    std::unique_ptr<CXmlReaderImpl> m_impl;
};

template <>
std::string CXmlReader::GetAttributeAs<std::string>(const char* name, const char* namespaceURI);
template <>
unsigned int CXmlReader::GetOptionalAttributeAs<unsigned int>(const char* name, unsigned int defaultValue,
                                                              const char* namespaceURI);

// The attribute an attribute walk stands on.
class CXmlAttribute {
public:
    explicit CXmlAttribute(details::CXmlAttributeAccessor* accessor) : m_accessor(accessor) {}

    // Byte-wise, case-sensitive comparison of the local name.
    bool IsNamed(const char* name) const;
    const char* GetLocalName() const { return m_accessor->GetLocalName(); }
    const char* GetValue() const { return m_accessor->GetValue(); }
    // int, unsigned int, unsigned short, unsigned long (long) in base 10; unsigned char keeps the low
    // 8 bits of an unsigned int; CUtcDateTime from the round-trip form; CUrl from its text.
    template <typename T>
    T GetValueAs() const;

private:
    details::CXmlAttributeAccessor* m_accessor;
};

template <>
int CXmlAttribute::GetValueAs<int>() const;
template <>
unsigned int CXmlAttribute::GetValueAs<unsigned int>() const;
template <>
unsigned short CXmlAttribute::GetValueAs<unsigned short>() const;
template <>
unsigned long CXmlAttribute::GetValueAs<unsigned long>() const;
template <>
unsigned long long CXmlAttribute::GetValueAs<unsigned long long>() const;
template <>
unsigned char CXmlAttribute::GetValueAs<unsigned char>() const;
template <>
CUtcDateTime CXmlAttribute::GetValueAs<CUtcDateTime>() const;
template <>
CUrl CXmlAttribute::GetValueAs<CUrl>() const;

// The attributes of the reader's current element, for a range-for loop. The reader must stand on an
// element or an attribute ("Reader must be positioned on an element or attribute"); afterwards it stands
// on an attribute until MoveToElement.
class CXmlAttributeRange {
public:
    explicit CXmlAttributeRange(CXmlReader& reader);
    explicit CXmlAttributeRange(std::unique_ptr<details::CXmlAttributeAccessor> accessor);

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CXmlAttribute;
        using difference_type = std::ptrdiff_t;
        using pointer = const CXmlAttribute*;
        using reference = const CXmlAttribute&;

        iterator() = default;
        explicit iterator(details::CXmlAttributeAccessor* accessor) : m_accessor(accessor), m_attribute(accessor) {}
        const CXmlAttribute& operator*() const { return m_attribute; }
        const CXmlAttribute* operator->() const { return &m_attribute; }
        iterator& operator++() {
            if (!m_accessor->MoveToNextAttribute()) m_accessor = nullptr;
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_accessor == b.m_accessor; }

    private:
        details::CXmlAttributeAccessor* m_accessor = nullptr;
        CXmlAttribute m_attribute{nullptr};
    };

    iterator begin();
    iterator end() { return iterator(); }

private:
    void ValidateReaderPosition();

    std::unique_ptr<details::CXmlAttributeAccessor> m_accessor;
};

// Attribute and element text to values.
class CXmlConvert {
public:
    // bool: exactly "true"/"1" or "false"/"0"; unsigned int: base 10; CUtcDateTime: the round-trip form;
    // CUrl: its text; std::vector<uint8_t>: Base64; CGuid: any GUID text form.
    template <typename T>
    static T To(const char* text);
};

template <>
bool CXmlConvert::To<bool>(const char* text);
template <>
unsigned int CXmlConvert::To<unsigned int>(const char* text);
template <>
CUtcDateTime CXmlConvert::To<CUtcDateTime>(const char* text);
template <>
CUrl CXmlConvert::To<CUrl>(const char* text);
template <>
std::vector<uint8_t> CXmlConvert::To<std::vector<uint8_t>>(const char* text);
template <>
CGuid CXmlConvert::To<CGuid>(const char* text);

}  // namespace pk
