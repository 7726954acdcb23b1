/*
 * Turns the three XML parts of a container into plain structures, or throws at the first thing
 * that breaks the format. ParseXmlEvents drives a walk object: the shared base checks the root and
 * decides when to stop, and a derived walk per part picks out elements, attributes and text in its
 * hooks. Each reader function makes one walk, runs it once over the whole document and moves the
 * result out, so a walk is not reused.
 */
#include "Common/PlatformKit/packaging/ContainerDocuments.h"

#include <cstring>
#include <utility>

#include "Common/PlatformKit/core/XmlEvents.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "Common/PlatformKit/packaging/PackageFormat.h"

namespace pk::packaging::documents {

namespace {

[[noreturn]] void ThrowFormat(const std::string& message, const char* function, int line) {
    throw COpcException(0, message, function, __FILE__, line);
}

// The walk every part shares: the first element must be the root; the walk ends at the first end element
// of the root's name (at any depth, as the format always read it), and what follows is not looked at.
class CDocumentWalk : public CXmlEventHandler {
public:
    // Both pointers are kept, not copied, so the texts must outlive the walk; the derived walks
    // pass string literals.
    CDocumentWalk(const char* root, const char* emptyMessage) : m_root(root), m_emptyMessage(emptyMessage) {}

    void OnElement(const CXmlEventElement& element) final {
        if (m_ended) return;
        if (!m_opened) {
            if (!element.IsNamed(m_root)) ThrowFormat("Unexpected document element", "OpenDocument", __LINE__);
            m_opened = true;
            OnRoot(element);
            // OnRoot may have called EndWalk, and then the root must not reach OnAnyElement.
            // Otherwise the root goes through both hooks.
            if (m_ended) return;
        }
        OnAnyElement(element);
    }

    void OnEndElement(const char* localName) final {
        if (m_ended) return;
        // The end tag is reported before the walk may close, so a derived walk still waiting for
        // text can refuse it, even when it is the root's own.
        OnOtherNode(XmlNodeType::EndElement, {});
        if (std::strcmp(localName, m_root) == 0) m_ended = true;
    }

    void OnContent(XmlNodeType type, std::string_view value) final {
        if (!m_ended) OnOtherNode(type, value);
    }

    // Parses the part; false when it ended without the root's end element (a root written as <a/>).
    bool Walk(const std::vector<uint8_t>& document) {
        ParseXmlEvents(document, *this);
        // No element was seen at all, so OnElement never had a root to check.
        if (!m_opened) ThrowFormat(m_emptyMessage, "OpenDocument", __LINE__);
        return m_ended;
    }

protected:
    virtual void OnRoot(const CXmlEventElement&) {}
    virtual void OnAnyElement(const CXmlEventElement&) {}
    virtual void OnOtherNode(XmlNodeType, std::string_view) {}
    // The root alone is needed: nothing after its start is looked at.
    void EndWalk() { m_ended = true; }

private:
    const char* m_root;
    const char* m_emptyMessage;
    bool m_opened = false;
    bool m_ended = false;
};

class CContentTypesWalk final : public CDocumentWalk {
public:
    CContentTypesWalk() : CDocumentWalk("contentTypes", "Invalid content types document") {}

private:
    void OnAnyElement(const CXmlEventElement& element) override {
        if (!element.IsNamed("entry")) return;
        // The values are dropped; the calls are made because a missing attribute throws. "name" is
        // asked first and so is reported first when both are missing.
        element.GetAttribute("name");
        element.GetAttribute("contentType");
    }
};

class CManifestWalk final : public CDocumentWalk {
public:
    CManifestWalk() : CDocumentWalk("signatureManifest", "Invalid manifest document") {}

    CManifest m_manifest;

private:
    void OnRoot(const CXmlEventElement& root) override {
        if (std::strcmp(root.GetAttribute("hashAlogrithm"), format::kSha256Uri) != 0)
            ThrowFormat("Unsupported hash algorithm", "ReadManifest", __LINE__);
    }

    void OnAnyElement(const CXmlEventElement& element) override {
        // Comes before the names are looked at, so an element directly inside "x509Cert" fails
        // here whatever it is called.
        RequireCertificateText(XmlNodeType::Element);
        if (element.IsNamed("entry")) {
            std::string name = element.GetAttribute("name");
            // The name was read in a statement of its own above, which fixes the order of
            // failures: a missing name is reported before a missing or unreadable hash.
            std::vector<uint8_t> digest = CXmlConvert::To<std::vector<uint8_t>>(element.GetAttribute("hash"));
            m_manifest.digests.emplace(std::move(name), std::move(digest));
        } else if (element.IsNamed("x509Cert")) {
            m_certificateNext = true;
        }
    }

    void OnOtherNode(XmlNodeType type, std::string_view value) override {
        if (!m_certificateNext) return;
        RequireCertificateText(type);
        // Only the first text node is taken. With the flag down, later nodes up to the next
        // "x509Cert" pass unread.
        m_certificateNext = false;
        m_manifest.chain.emplace_back(std::string(value));
    }

    // The node right after an "x509Cert" start must be its text.
    void RequireCertificateText(XmlNodeType type) const {
        if (m_certificateNext && type != XmlNodeType::Text && type != XmlNodeType::CDATA)
            ThrowFormat(CString::Format("Invalid certificate data node type %d", static_cast<int>(type)),
                        "ReadManifest", __LINE__);
    }

    bool m_certificateNext = false;
};

class CPropertiesWalk final : public CDocumentWalk {
public:
    CPropertiesWalk() : CDocumentWalk("properties", "Invalid properties document") {}

    CProperties m_properties;

private:
    void OnRoot(const CXmlEventElement& root) override {
        m_properties.createdOn = CXmlConvert::To<CUtcDateTime>(root.GetAttribute("createdOn"));
        m_properties.version = root.GetAttribute("version");
        // Both values sit on the root, so the children are never examined for format, only for
        // being well-formed XML.
        EndWalk();
    }
};

}  // namespace

void CheckContentTypes(const std::vector<uint8_t>& document) {
    CContentTypesWalk walk;
    if (!walk.Walk(document)) ThrowFormat("Invalid document format", "ReadContentTypes", __LINE__);
}

CManifest ReadManifest(const std::vector<uint8_t>& document) {
    CManifestWalk walk;
    if (!walk.Walk(document)) ThrowFormat("Invalid document format", "ReadManifest", __LINE__);
    // A member of a local is not moved by a plain return, so the move saves copying the chain and
    // the digests.
    return std::move(walk.m_manifest);
}

CProperties ReadProperties(const std::vector<uint8_t>& document) {
    CPropertiesWalk walk;
    // The result needs no check: OnRoot ends the walk itself, so even a root written as an empty
    // element counts as complete.
    walk.Walk(document);
    return std::move(walk.m_properties);
}

}  // namespace pk::packaging::documents
