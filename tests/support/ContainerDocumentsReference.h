/*
 * Reads the content types, manifest and properties parts with CXmlReader and turns the outcome of
 * any reader into one string that can be compared. Each reference function checks its root through
 * OpenDocument. The two that walk a body hand ReadToRootEnd a callback sharing the same reader, so
 * whatever the callback consumes also advances the walk. kPullReader and kEventPass offer both
 * implementations behind the same signatures, and Verdict runs either on a document.
 */
#pragma once
// The container's three XML parts as the pull reader (CXmlReader) read them before the event pass: the
// reference the tests and the differential fuzz target hold the event pass to.

#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/packaging/ContainerDocuments.h"
#include "Common/PlatformKit/packaging/OpcException.h"

namespace svcdocs {

using namespace pk;
using namespace pk::packaging;
using Bytes = std::vector<uint8_t>;

// The pull reader's reading of the parts, as the container did it before the event pass.
namespace reference {

// Throws the type that Verdict reports with the "container: " prefix, so a document rejected here
// stays distinct from a failure raised as another exception type.
[[noreturn]] inline void ThrowOpc(const std::string& message) {
    throw COpcException(0, message, "reference", __FILE__, 0);
}

inline bool IsNamed(CXmlReader& reader, const char* name) { return std::strcmp(reader.GetLocalName(), name) == 0; }

inline void OpenDocument(CXmlReader& reader, const char* root, const char* emptyMessage) {
    const XmlNodeType first = reader.MoveToContent();
    // Only a document without content gets the caller's message; a wrong first node or root name
    // gets the shared one below.
    if (first == XmlNodeType::None) ThrowOpc(emptyMessage);
    if (first != XmlNodeType::Element || !IsNamed(reader, root)) ThrowOpc("Unexpected document element");
}

// Starts at the current node, so the root itself reaches onElement first and callbacks must filter
// by name. Depth is not tracked: the first end element with the root's local name ends the walk.
// Running out of nodes before that returns false.
inline bool ReadToRootEnd(CXmlReader& reader, const char* root, const std::function<void()>& onElement) {
    XmlNodeType node = reader.GetNodeType();
    while (node != XmlNodeType::None) {
        if (node == XmlNodeType::Element)
            onElement();
        else if (node == XmlNodeType::EndElement && IsNamed(reader, root))
            return true;
        // Continues from wherever the callback left the reader. After an x509Cert callback that is
        // the text node, so this moves past the text.
        node = reader.Read();
    }
    return false;
}

inline void CheckContentTypes(const Bytes& bytes) {
    CXmlReader reader(bytes);
    OpenDocument(reader, "contentTypes", "Invalid content types document");
    const bool complete = ReadToRootEnd(reader, "contentTypes", [&] {
        if (!IsNamed(reader, "entry")) return;
        // The values are discarded; these reads can change the outcome only by throwing.
        reader.GetAttributeAs<std::string>("name");
        reader.GetAttributeAs<std::string>("contentType");
        reader.MoveToElement();
    });
    if (!complete) ThrowOpc("Invalid document format");
}

inline documents::CManifest ReadManifest(const Bytes& bytes) {
    documents::CManifest manifest;
    CXmlReader reader(bytes);
    OpenDocument(reader, "signatureManifest", "Invalid manifest document");
    if (reader.GetAttributeAs<std::string>("hashAlogrithm") != "http://www.w3.org/2001/04/xmlenc#sha256")
        ThrowOpc("Unsupported hash algorithm");
    reader.MoveToElement();
    const bool complete = ReadToRootEnd(reader, "signatureManifest", [&] {
        if (IsNamed(reader, "entry")) {
            // Name is read before hash, so an entry failing on both reports the failure of name.
            std::string name = reader.GetAttributeAs<std::string>("name");
            Bytes digest = reader.GetAttributeAs<Bytes>("hash", CXmlConvert::To<Bytes>);
            reader.MoveToElement();
            manifest.digests.emplace(std::move(name), std::move(digest));
        } else if (IsNamed(reader, "x509Cert")) {
            // Steps from the start tag to the very next node, which must hold the certificate
            // text; a child element or end tag there throws with its node type number.
            const XmlNodeType next = reader.Read();
            if (next != XmlNodeType::Text && next != XmlNodeType::CDATA)
                ThrowOpc(CString::Format("Invalid certificate data node type %d", static_cast<int>(next)));
            manifest.chain.emplace_back(std::string(reader.GetValue()));
        }
    });
    if (!complete) ThrowOpc("Invalid document format");
    return manifest;
}

// Uses only the root's attributes and never walks to its end, so the "Invalid document format"
// check of the other two has no counterpart here.
inline documents::CProperties ReadProperties(const Bytes& bytes) {
    documents::CProperties properties;
    CXmlReader reader(bytes);
    OpenDocument(reader, "properties", "Invalid properties document");
    properties.createdOn = reader.GetAttributeAs<CUtcDateTime>("createdOn", CXmlConvert::To<CUtcDateTime>);
    properties.version = reader.GetAttributeAs<std::string>("version");
    return properties;
}

}  // namespace reference

enum class Kind { ContentTypes, Manifest, Properties };

struct Readers {
    std::function<void(const Bytes&)> checkContentTypes;
    std::function<documents::CManifest(const Bytes&)> readManifest;
    std::function<documents::CProperties(const Bytes&)> readProperties;
};

inline const Readers kEventPass{documents::CheckContentTypes, documents::ReadManifest, documents::ReadProperties};
// Filled by position. The first slot returns void and would accept any of the three functions, so
// the compiler would not catch a wrong one there.
inline const Readers kPullReader{reference::CheckContentTypes, reference::ReadManifest, reference::ReadProperties};

inline std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        // High nibble first: 0xa7 gives 'a' (10), then '7'.
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// What a reader made of a document: its result, or the exception's kind and text.
inline std::string Verdict(const Readers& readers, Kind kind, const std::string& document) {
    const Bytes bytes(document.begin(), document.end());
    try {
        switch (kind) {
            case Kind::ContentTypes:
                readers.checkContentTypes(bytes);
                return "read";
            case Kind::Manifest: {
                const documents::CManifest manifest = readers.readManifest(bytes);
                std::string text = "read";
                // An empty digest still shows its name, as in "read [a]=", so the entry is not
                // lost from the comparison.
                for (const auto& [name, digest] : manifest.digests) text += " [" + name + "]=" + Hex(digest);
                for (const auto& certificate : manifest.chain) text += " cert " + certificate.GetThumbprint();
                return text;
            }
            case Kind::Properties: {
                const documents::CProperties properties = readers.readProperties(bytes);
                return "read " + properties.createdOn.ToDotNetRoundTripString() + " [" + properties.version + "]";
            }
        }
    } catch (const COpcException& e) {
        return "container: " + e.GetErrorMessage();
    } catch (const CArgumentException& e) {
        return "argument: " + e.GetErrorMessage();
    } catch (const CInvalidOperationException& e) {
        return "invalid operation: " + e.GetErrorMessage();
    } catch (const CException& e) {
        // Must stay last, since handlers are tried in order and this one also takes derived types.
        // The dynamic type name keeps other kinds apart; exceptions outside CException pass
        // through to the caller.
        return std::string("other ") + typeid(e).name() + ": " + e.GetErrorMessage();
    }
    // Reached only if kind holds a value outside the enumerators.
    return "unreachable";
}

}  // namespace svcdocs
