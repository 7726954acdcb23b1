/*
 * Turns a tree of CState nodes into an XML document and back, and keeps that document as a single
 * value in the configuration store. Saving walks the tree depth first, nesting typed children as
 * elements; loading follows the same nesting and rebuilds the nodes through AddItemState and
 * AddClassState. The root's name becomes the document element, so it has to be a valid XML name,
 * while the other names travel as attributes. Parents own their children, so what GetClassState
 * and GetClassesState hand out lasts only as long as the tree.
 */
#include "Common/AgentKit/scheduler/State.h"

#include <stdexcept>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/core/XmlWriter.h"

namespace ak::scheduler {

namespace {

// These names are the stored format: ReadContent passes over elements it does not know, so a
// renamed element would drop existing state without an error.
const char* const kStoreKey = "ScheduleState";
const char* const kItemState = "ItemState";
const char* const kClassState = "ClassState";

std::runtime_error NotFound(const std::string& name) {
    return std::runtime_error(pk::CString::Format("state '%s' not found", name.c_str()));
}

// The caller opens and closes the element around this content. Both maps iterate in sorted order,
// so the same tree gives the same text.
void WriteContent(pk::CXmlWriter& writer, const CState& node) {
    for (const auto& [name, value] : node.GetItemStates()) {
        writer.WriteStartElement(kItemState);
        writer.WriteAttribute("Name", name.c_str());
        writer.WriteValue(value.c_str());
        writer.WriteEndElement();
    }
    for (const auto& [type, children] : node.GetClassStates()) {
        // The ordinal is written for information only: ReadContent ignores it and takes the order
        // of the children from the order of the elements.
        for (size_t ordinal = 0; ordinal < children.size(); ++ordinal) {
            writer.WriteStartElement(kClassState);
            writer.WriteAttribute("Type", type.c_str());
            writer.WriteAttribute("Ordinal", std::to_string(ordinal).c_str());
            writer.WriteAttribute("Name", children[ordinal]->GetName().c_str());
            WriteContent(writer, *children[ordinal]);
            writer.WriteEndElement();
        }
    }
}

// Reads up to the end tag named endName (or the end of the input). Recursion is bounded by the XML
// reader's own nesting limit.
void ReadContent(pk::CXmlReader& reader, CState& node, const std::string& endName) {
    for (pk::XmlNodeType type = reader.Read(); type != pk::XmlNodeType::None; type = reader.Read()) {
        // End tags of items carry another name and are passed over; those of nested class states
        // are consumed by the recursive call, so this one belongs to the node being read.
        if (type == pk::XmlNodeType::EndElement && endName == reader.GetLocalName()) return;
        if (type != pk::XmlNodeType::Element) continue;
        const std::string element = reader.GetLocalName();
        if (element == kItemState) {
            const std::string name = reader.GetAttributeAs<std::string>("Name");
            reader.MoveToElement();
            if (!reader.IsEmptyElement() && reader.MoveToElementText()) node.AddItemState(name, reader.GetValue());
        } else if (element == kClassState) {
            std::string name, classType;
            for (const auto& attribute : pk::CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("Name")) name = attribute.GetValue();
                if (attribute.IsNamed("Type")) classType = attribute.GetValue();
            }
            reader.MoveToElement();
            auto child = std::make_unique<CState>(name);
            // An empty element has no content: reading on would take the parent's end tag as its own.
            if (!reader.IsEmptyElement()) ReadContent(reader, *child, kClassState);
            node.AddClassState(classType, std::move(child));
        }
    }
}

}  // namespace

CState::CState(std::string name) : m_name(std::move(name)) {}

void CState::AddItemState(const std::string& name, const std::string& value) { m_itemStates[name] = value; }

// The first child of a type creates its list, so a type present in the map has at least one child.
// The child must not be null, since WriteContent dereferences it.
void CState::AddClassState(const std::string& type, std::unique_ptr<CState> child) {
    m_classStates[type].push_back(std::move(child));
}

std::string CState::GetItemState(const std::string& name) const {
    auto it = m_itemStates.find(name);
    if (it == m_itemStates.end()) throw NotFound(name);
    return it->second;
}

const CState& CState::GetClassState(const std::string& type) const {
    auto it = m_classStates.find(type);
    if (it == m_classStates.end()) throw NotFound(type);
    // Lists are never empty, so this means several children, and the caller has to use
    // GetClassesState.
    if (it->second.size() != 1)
        throw std::runtime_error(
            pk::CString::Format("Call to GetMemberStates() expected for state '%s'", type.c_str()));
    return *it->second.front();
}

std::vector<const CState*> CState::GetClassesState(const std::string& type) const {
    auto it = m_classStates.find(type);
    if (it == m_classStates.end()) throw NotFound(type);
    std::vector<const CState*> children;
    children.reserve(it->second.size());
    for (const auto& child : it->second) children.push_back(child.get());
    return children;
}

std::string CPersistState::Write(const CState& root) {
    std::vector<uint8_t> buffer;
    {
        // The inner scope ends the writer's life before the buffer is copied into the result.
        pk::CXmlWriter writer(buffer);
        writer.WriteStartDocument();
        writer.WriteStartElement(root.GetName().c_str());
        WriteContent(writer, root);
        writer.WriteEndElement();
        writer.WriteEndDocument();
    }
    return std::string(buffer.begin(), buffer.end());
}

std::unique_ptr<CState> CPersistState::Read(const std::string& document) {
    const std::vector<uint8_t> buffer(document.begin(), document.end());
    pk::CXmlReader reader(buffer);
    reader.MoveToContent();
    auto root = std::make_unique<CState>(reader.GetLocalName());
    const std::string rootName = root->GetName();
    if (!reader.IsEmptyElement()) ReadContent(reader, *root, rootName);
    return root;
}

void CPersistState::Save(const CState& root) { m_store.SetValue(kStoreKey, Write(root)); }

std::unique_ptr<CState> CPersistState::Load() {
    if (!m_store.ValueExists(kStoreKey)) return nullptr;
    return Read(m_store.GetValue(kStoreKey));
}

}  // namespace ak::scheduler
