#pragma once
// ak::manifest::CManifest: a package manifest, the files and packages the agent may download, each with its
// manifest key, version, size, address and digests. The bytes come from the network inside a container
// checked against the policy's manifest trust rules.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::manifest {

enum class ItemType : int32_t {
    File = 1,
    Package = 2,
};

enum class FileType : int32_t {
    Unknown = 0,
    Binary = 1,
    CompressedXml = 2,
    TarDeb = 3,
    TarRpm = 4,
    WindowsInstaller = 5,
    VersionedContainer = 6,
    Cab = 7,
    Zip = 8,
    Dmg = 9,
    SignedPackage = 10,
};

struct FileTypeExt {
    // Exact, case-sensitive; any other text (and null) gives Unknown.
    static FileType Parse(const char* text);
};

class CManifestItemDigest {
public:
    CManifestItemDigest(std::string algorithm, std::vector<uint8_t> value)
        : algorithm(std::move(algorithm)), value(std::move(value)) {}

    std::string algorithm;       // as written
    std::vector<uint8_t> value;  // empty when the Base64 text does not decode
};

class CManifestItem {
public:
    // A file item: the package reference is always present.
    CManifestItem(std::string key, std::string name, ItemType itemType, FileType fileType, std::string version,
                  pk::CUtcDateTime dateTime, uint64_t size, pk::CUrl downloadUri,
                  std::vector<CManifestItemDigest> digests, std::string packageRef, std::string description);
    // A package item: no package reference.
    CManifestItem(std::string key, std::string name, ItemType itemType, FileType fileType, std::string version,
                  pk::CUtcDateTime dateTime, uint64_t size, pk::CUrl downloadUri,
                  std::vector<CManifestItemDigest> digests, std::string description);

    std::string key;
    std::string name;
    ItemType itemType;
    FileType fileType;
    std::string version;
    pk::CUtcDateTime dateTime;
    uint64_t size;
    pk::CUrl downloadUri;
    std::vector<CManifestItemDigest> digests;
    qvstd::optional<std::string> packageRef;
    std::string description;
};

class CManifest {
public:
    CManifest(pk::CUtcDateTime timestamp, std::vector<CManifestItem> items)
        : timestamp(timestamp), items(std::move(items)) {}

    // The manifest of the XML bytes; a malformed one throws a pk::CException and nothing is returned.
    static CManifest Create(const std::vector<uint8_t>& bytes);

    // A copy of the first item of exactly that key.
    qvstd::optional<CManifestItem> GetItem(const std::string& key) const;

    pk::CUtcDateTime timestamp;
    std::vector<CManifestItem> items;  // in document order
};

}  // namespace ak::manifest
