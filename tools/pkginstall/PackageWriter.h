#pragma once
// Writes installer packages: components made from folders (or given whole, so tests can write packages the
// installer must refuse), signed with a code-signing identity into one OPC package.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/bxpackage/SigningIdentity.h"
#include "tools/pkginstall/PackageFormat.h"

namespace pkginstall {

struct Component {
    PackageInfo info;
    std::vector<BomEntry> bom;
    // The bytes of each file entry, by its Bom index: a file to read, or bytes given here.
    std::map<size_t, std::filesystem::path> sources;
    std::map<size_t, std::vector<uint8_t>> contents;
    // "preinstall" / "postinstall" → the script's text.
    std::map<std::string, std::string> scripts;
};

// Every folder, regular file and link below `root` (not following links), folders before what they hold,
// in byte order of the paths; modes as they are. Throws std::runtime_error for other file types.
Component componentFromFolder(const std::filesystem::path& root, PackageInfo info);
// The same entries added below the relative folder `under` (which the Bom must already list; "" for the
// install location itself).
void addFolderTree(Component& component, const std::filesystem::path& root, const std::string& under);

// The package's parts (Distribution, each component's texts, payload chunks and scripts).
std::map<std::string, bxpackage::Bytes> packageParts(const std::vector<Component>& components);

// Writes the signed package (beside the path, renamed over it) part by part: memory holds one payload chunk,
// whatever the files' sizes. Throws std::runtime_error (also for a source that changed while it was read);
// nothing is left at the path then.
void writePackage(const std::vector<Component>& components, const bxpackage::SigningIdentity& identity,
                  const std::filesystem::path& output);

}  // namespace pkginstall
