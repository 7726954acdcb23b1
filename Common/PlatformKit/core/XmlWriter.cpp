/*
 * Builds an XML document with libxml2's text writer in a memory buffer and hands the bytes to the
 * caller's vector when the writer is destroyed. Until then the vector does not hold the new
 * document, and it must outlive the writer because only a pointer to it is kept. Calls follow
 * document order: start the document, open an element, add its attributes before any content,
 * close it, end the document. A negative result from libxml2 becomes an exception that names the
 * failed step.
 */
#include "Common/PlatformKit/core/XmlWriter.h"

#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

const xmlChar* AsWriterXml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* OrEmpty(const char* text) { return text ? text : ""; }

[[noreturn]] void ThrowWriterInvalidOperation(const std::string& message, const char* function) {
    throw CInvalidOperationException(message, function, __FILE__, __LINE__);
}

// call_once makes threads that create writers at the same time wait until the set-up has finished,
// and later calls skip it.
void InitializeLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

class CXmlWriterImpl {
public:
    explicit CXmlWriterImpl(std::vector<uint8_t>& output) : m_output(&output) {
        InitializeLibxml();
        m_buffer = xmlBufferCreate();
        if (!m_buffer) ThrowWriterInvalidOperation("Cannot create an xmlBuffer", "CXmlWriterImpl");
        m_writer = xmlNewTextWriterMemory(m_buffer, 0);
        if (!m_writer) {
            // The destructor does not run when the constructor throws, so the buffer has to be
            // released here.
            xmlBufferFree(m_buffer);
            ThrowWriterInvalidOperation("Cannot create an xmlTextWriter", "CXmlWriterImpl");
        }
    }

    // Delivers the document into the caller's vector; never throws.
    ~CXmlWriterImpl() {
        // Moves bytes still held by the writer into the buffer before it is read. Elements left
        // open are not closed here; that takes WriteEndDocument.
        xmlTextWriterFlush(m_writer);
        const xmlChar* content = xmlBufferContent(m_buffer);
        int length = xmlBufferLength(m_buffer);
        // Growing the vector can throw, and an exception leaving a destructor would end the
        // process. The vector is left empty rather than with old or partial content.
        try {
            m_output->assign(content, content + (length > 0 ? length : 0));
        } catch (...) {
            m_output->clear();
        }
        // The writer goes first because it still refers to the buffer, which it does not own.
        xmlFreeTextWriter(m_writer);
        xmlBufferFree(m_buffer);
    }

    xmlTextWriterPtr Writer() const { return m_writer; }

private:
    std::vector<uint8_t>* m_output;
    xmlTextWriterPtr m_writer = nullptr;
    xmlBufferPtr m_buffer = nullptr;
};

CXmlWriter::CXmlWriter(std::vector<uint8_t>& output) : m_impl(std::make_unique<CXmlWriterImpl>(output)) {}

CXmlWriter::~CXmlWriter() = default;

void CXmlWriter::WriteStartDocument() {
    if (xmlTextWriterStartDocument(m_impl->Writer(), "1.0", "UTF-8", nullptr) < 0)
        ThrowWriterInvalidOperation("cannot start document", "WriteStartDocument");
}

// Only a null namespace selects the plain form, and prefix is then ignored. With a namespace the
// element also carries its declaration: prefix "p", name "a" and URI "u" give <p:a xmlns:p="u">.
void CXmlWriter::WriteStartElement(const char* name, const char* namespaceURI, const char* prefix) {
    int result = namespaceURI ? xmlTextWriterStartElementNS(m_impl->Writer(), AsWriterXml(prefix), AsWriterXml(name),
                                                            AsWriterXml(namespaceURI))
                              : xmlTextWriterStartElement(m_impl->Writer(), AsWriterXml(name));
    if (result < 0)
        ThrowWriterInvalidOperation(CString::Format("cannot write start element named '%s'.", OrEmpty(name)),
                                    "WriteStartElement");
}

// Valid only while the start tag is open, that is, before text, CDATA or a child element is
// written. libxml2 escapes the value.
void CXmlWriter::WriteAttribute(const char* name, const char* value, const char* namespaceURI, const char* prefix) {
    int result = namespaceURI ? xmlTextWriterWriteAttributeNS(m_impl->Writer(), AsWriterXml(prefix), AsWriterXml(name),
                                                              AsWriterXml(namespaceURI), AsWriterXml(value))
                              : xmlTextWriterWriteAttribute(m_impl->Writer(), AsWriterXml(name), AsWriterXml(value));
    if (result < 0)
        ThrowWriterInvalidOperation(
            CString::Format("cannot write attribute named '%s' with value='%s'", OrEmpty(name), OrEmpty(value)),
            "WriteAttribute");
}

// Markup characters are escaped, so "<" is written as "&lt;"; WriteCData leaves them as they are.
void CXmlWriter::WriteValue(const char* text) {
    if (xmlTextWriterWriteString(m_impl->Writer(), AsWriterXml(text)) < 0)
        ThrowWriterInvalidOperation(CString::Format("cannot write value '%s'.", OrEmpty(text)), "WriteValue");
}

void CXmlWriter::WriteCData(const char* text) {
    // libxml2 writes CDATA content as it is: a "]]>" would end the section and let the rest of the text
    // stand as markup. Each such place is split between two sections ("]]" | ">").
    std::string_view rest = OrEmpty(text);
    // Null is a failure, whereas empty text still writes one empty section.
    bool failed = text == nullptr;
    while (!failed) {
        size_t end = rest.find("]]>");
        // Cuts after "]]" so that ">" opens the next section: "a]]>b" becomes "a]]" and ">b". The
        // copy supplies the terminating null that a view into the middle of the text lacks.
        std::string part(rest.substr(0, end == std::string_view::npos ? std::string_view::npos : end + 2));
        if (xmlTextWriterWriteCDATA(m_impl->Writer(), AsWriterXml(part.c_str())) < 0) failed = true;
        if (end == std::string_view::npos) break;
        // The remainder starts with ">", so the same place cannot match again and the loop
        // advances.
        rest.remove_prefix(end + 2);
    }
    if (failed)
        ThrowWriterInvalidOperation(CString::Format("cannot write CDATA text=;%s'", OrEmpty(text)), "WriteCData");
}

// Closes the innermost open element; one without content is written in the short form <a/>.
void CXmlWriter::WriteEndElement() {
    if (xmlTextWriterEndElement(m_impl->Writer()) < 0)
        ThrowWriterInvalidOperation("cannot end element", "WriteEndElement");
}

// libxml2 also closes any elements that are still open.
void CXmlWriter::WriteEndDocument() {
    if (xmlTextWriterEndDocument(m_impl->Writer()) < 0)
        ThrowWriterInvalidOperation("cannot end document", "WriteEndDocument");
}

}  // namespace pk
