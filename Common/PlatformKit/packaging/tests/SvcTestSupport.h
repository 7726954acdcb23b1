#pragma once
// Fixtures for the signed versioned container tests: keys and certificates made here, containers written
// with the package tool's writer and then edited as a test needs, and a recorder of trace lines.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"
#include "tools/bxpackage/ZipWriter.h"

namespace svctest {

using bxpackage::Bytes;
using bxpackage::ZipEntry;

Bytes ToBytes(const std::string& text);
std::string ToText(const Bytes& bytes);

enum class ChainKind {
    LeafAndRoot,  // a leaf issued by a root CA, both in the chain
    LeafOnly,     // the same leaf without its issuer: no chain validates
    ExpiredLeaf,  // a leaf whose validity ended, with its root
    OtherLeaf,    // another leaf of the same root, with its own key
};

// PEM key and chain files for one kind, written into the folder.
struct IdentityFiles {
    std::string key;
    std::string chain;
};
IdentityFiles WriteIdentity(const std::filesystem::path& folder, ChainKind kind);

// A container's entries, made by the tool's writer and open to edits before they are written.
class Container {
public:
    Container(const std::filesystem::path& folder, std::map<std::string, Bytes> parts, bool cms = false,
              ChainKind kind = ChainKind::LeafAndRoot);

    std::vector<ZipEntry>& Entries() { return m_entries; }
    const bxpackage::SigningIdentity& Identity() const { return *m_identity; }
    Bytes& Entry(const std::string& name);
    void Remove(const std::string& name);
    void Add(const std::string& name, const Bytes& data, bool store = false);
    // Replaces the manifest and signs the new one as the writer would (each signature form present).
    void ResignManifest(const std::string& manifest);
    // Writes the archive to <folder>/container.svc and returns its path.
    std::string Write() const;

private:
    std::filesystem::path m_folder;
    std::unique_ptr<bxpackage::SigningIdentity> m_identity;
    std::vector<ZipEntry> m_entries;
};

// Every trace line the process writes while it is attached, in order.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    std::vector<std::string> Lines() const;
    // Whether some line ends with the text.
    bool Has(const std::string& text) const;
};

// Four bytes that, written at the end of the replacement (same length as the original), give it the
// original's CRC-32: a part changed in place that the archive's own check cannot notice.
Bytes WithSameCrc(const Bytes& original, Bytes replacement);

// Overwrites the first occurrence of `from` in the file with `to` (same length), in place.
void PatchFileInPlace(const std::string& path, const Bytes& from, const Bytes& to);

}  // namespace svctest
