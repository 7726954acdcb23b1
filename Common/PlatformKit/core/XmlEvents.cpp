#include "Common/PlatformKit/core/XmlEvents.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace details {
void InitializeXmlParser() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}
}  // namespace details

namespace {

[[noreturn]] void ThrowUnreadable() { throw CInvalidOperationException("Failed to read", "Read", __FILE__, __LINE__); }

bool IsBlankText(const std::string& text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// One parse: the pending text or CDATA (libxml2 hands both over in several calls; the reader joins them
// into one node), the first exception a handler threw, and whether a document type was declared.
struct CEventState {
    xmlParserCtxtPtr context = nullptr;
    CXmlEventHandler* handler = nullptr;
    XmlNodeType pendingType = XmlNodeType::None;
    std::string pending;
    std::string qualifiedName;
    std::exception_ptr failure;
    // The last start was <a/>: the parser's end for it, right after, is no node of the reader's.
    bool selfClosed = false;
    bool refused = false;

    template <typename Call>
    void Deliver(Call call) {
        if (failure) return;
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
    }

    void Flush() {
        if (pendingType == XmlNodeType::None) return;
        XmlNodeType type = pendingType;
        if (type == XmlNodeType::Text && IsBlankText(pending)) type = XmlNodeType::SignificantWhitespace;
        pendingType = XmlNodeType::None;
        Deliver([&] { handler->OnContent(type, pending); });
        pending.clear();
    }

    void Append(XmlNodeType type, const xmlChar* text, int length) {
        if (pendingType != type) Flush();
        pendingType = type;
        pending.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    }
};

CEventState& StateOf(void* context) { return *static_cast<CEventState*>(context); }

// An element whose prefix is bound to no namespace keeps its qualified name, as the reader's tree does.
const char* ElementName(CEventState& state, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    if (!prefix || uri) return reinterpret_cast<const char*>(localName);
    state.qualifiedName.assign(reinterpret_cast<const char*>(prefix))
        .append(":")
        .append(reinterpret_cast<const char*>(localName));
    return state.qualifiedName.c_str();
}

void OnStartElementNs(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri, int,
                      const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
    CEventState& state = StateOf(context);
    state.Flush();
    // The parser stands after the attributes: "/>" ends an element without content, as the reader marks it.
    const xmlChar* next = state.context->input ? state.context->input->cur : nullptr;
    const bool selfClosing = next && next[0] == '/' && next[1] == '>';
    state.selfClosed = selfClosing;
    const CXmlEventElement element(ElementName(state, localName, prefix, uri), attributes, attributeCount, selfClosing);
    state.Deliver([&] { state.handler->OnElement(element); });
}

void OnEndElementNs(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    CEventState& state = StateOf(context);
    if (state.selfClosed) {
        state.selfClosed = false;
        return;
    }
    state.Flush();
    state.Deliver([&] { state.handler->OnEndElement(ElementName(state, localName, prefix, uri)); });
}

void OnCharacters(void* context, const xmlChar* text, int length) {
    StateOf(context).Append(XmlNodeType::Text, text, length);
}

void OnCData(void* context, const xmlChar* text, int length) {
    StateOf(context).Append(XmlNodeType::CDATA, text, length);
}

void OnComment(void* context, const xmlChar* text) {
    CEventState& state = StateOf(context);
    state.Flush();
    state.Deliver([&] { state.handler->OnContent(XmlNodeType::Comment, reinterpret_cast<const char*>(text)); });
}

void OnProcessingInstruction(void* context, const xmlChar*, const xmlChar* data) {
    CEventState& state = StateOf(context);
    state.Flush();
    state.Deliver([&] {
        state.handler->OnContent(XmlNodeType::ProcessingInstruction, data ? reinterpret_cast<const char*>(data) : "");
    });
}

// No DTD is read, so no entity of one can be expanded or fetched: a declared document type ends the parse.
void OnInternalSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    CEventState& state = StateOf(context);
    state.refused = true;
    xmlStopParser(state.context);
}

// Parse errors reach the caller as one exception; libxml2 would also print them on standard error.
void IgnoreErrors(void*, xmlErrorPtr) {}

xmlSAXHandler MakeHandler() {
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = OnStartElementNs;
    handler.endElementNs = OnEndElementNs;
    handler.characters = OnCharacters;
    // The same function, so that the parser never sets whitespace aside as ignorable.
    handler.ignorableWhitespace = OnCharacters;
    handler.cdataBlock = OnCData;
    handler.comment = OnComment;
    handler.processingInstruction = OnProcessingInstruction;
    handler.internalSubset = OnInternalSubset;
    handler.serror = IgnoreErrors;
    return handler;
}

}  // namespace

bool CXmlEventElement::IsNamed(const char* name) const { return name && std::strcmp(m_localName, name) == 0; }

const char* CXmlEventElement::FindAttribute(const char* name) const {
    // libxml2's five pointers per attribute: local name, prefix, namespace, value, value end.
    const auto* fields = static_cast<const xmlChar* const*>(m_attributes);
    for (int i = 0; i < m_count; ++i, fields += 5) {
        if (fields[1] != nullptr || std::strcmp(reinterpret_cast<const char*>(fields[0]), name) != 0) continue;
        const char* value = reinterpret_cast<const char*>(fields[3]);
        const size_t length = static_cast<size_t>(fields[4] - fields[3]);
        // Without entities to keep, the parser leaves only "&" as a reference ("&#38;"), which the reader's
        // value resolves.
        if (!std::memchr(value, '&', length)) {
            m_decoded.assign(value, length);
            return m_decoded.c_str();
        }
        m_decoded.clear();
        for (size_t at = 0; at < length;) {
            if (value[at] == '&' && length - at >= 5 && std::memcmp(value + at, "&#38;", 5) == 0) {
                m_decoded.push_back('&');
                at += 5;
            } else {
                m_decoded.push_back(value[at++]);
            }
        }
        return m_decoded.c_str();
    }
    return nullptr;
}

const char* CXmlEventElement::GetAttribute(const char* name) const {
    const char* value = FindAttribute(name);
    if (!value)
        throw CArgumentException("name", CString::Format("Attribute '%s' not found", name ? name : ""),
                                 "GetAttributeAs", __FILE__, __LINE__);
    return value;
}

void ParseXmlEvents(const std::vector<uint8_t>& document, CXmlEventHandler& handler) {
    details::InitializeXmlParser();
    if (document.empty() || document.size() > static_cast<size_t>(INT_MAX)) ThrowUnreadable();
    static const xmlSAXHandler kHandler = MakeHandler();

    xmlParserCtxtPtr context =
        xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size()));
    if (!context) ThrowUnreadable();
    // No XML_PARSE_HUGE: documents are read before their signature is checked, and libxml2's default limits
    // are far above any real document.
    xmlCtxtUseOptions(context, XML_PARSE_NONET);
    xmlSAXHandlerPtr ownHandler = context->sax;
    xmlSAXHandler events = kHandler;
    context->sax = &events;
    CEventState state;
    state.context = context;
    state.handler = &handler;
    context->userData = &state;

    xmlParseDocument(context);
    // The parser takes a NUL after the root for the end of the input and stops there without a word;
    // what is left unread (decoded or still raw) is a fault, as it is to the reader.
    const xmlParserInputPtr input = context->input;
    const bool readToEnd =
        input && input->cur == input->end && !(input->buf && input->buf->raw && xmlBufUse(input->buf->raw) > 0);
    const bool wellFormed = context->wellFormed != 0 && !state.refused && readToEnd;
    context->sax = ownHandler;
    xmlFreeParserCtxt(context);

    if (!wellFormed) ThrowUnreadable();
    state.Flush();
    if (state.failure) std::rethrow_exception(state.failure);
}

}  // namespace pk
