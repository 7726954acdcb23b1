#pragma once
// pk::CXmlWriter: writes an XML document into the caller's byte vector. The document reaches the vector
// when the writer is destroyed (replacing what the vector held); until then the vector is untouched.
// Every failing step throws pk::CInvalidOperationException.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"

namespace pk {

class CXmlWriterImpl;

class CXmlWriter {
public:
    // The vector must outlive the writer.
    explicit CXmlWriter(std::vector<uint8_t>& output);
    ~CXmlWriter();
    CXmlWriter(const CXmlWriter&) = delete;
    CXmlWriter& operator=(const CXmlWriter&) = delete;

    // <?xml version="1.0" encoding="UTF-8"?>
    void WriteStartDocument();
    // With a namespace URI: prefix:name and its namespace declaration.
    void WriteStartElement(const char* name, const char* namespaceURI = nullptr, const char* prefix = nullptr);
    void WriteAttribute(const char* name, const char* value, const char* namespaceURI = nullptr,
                        const char* prefix = nullptr);
    // The value as CConvert::ToString writes it.
    template <typename T>
    void WriteAttribute(const char* name, const T& value, const char* namespaceURI = nullptr,
                        const char* prefix = nullptr) {
        WriteAttribute(name, CConvert::ToString(value).c_str(), namespaceURI, prefix);
    }
    // Escaped text content.
    void WriteValue(const char* text);
    // The text as CDATA; a "]]>" inside it is split across two sections so the text cannot end the
    // section early.
    void WriteCData(const char* text);
    // An element without content is closed as an empty-element tag.
    void WriteEndElement();
    // Closes every open element.
    void WriteEndDocument();

private:
    std::unique_ptr<CXmlWriterImpl> m_impl;
};

}  // namespace pk
