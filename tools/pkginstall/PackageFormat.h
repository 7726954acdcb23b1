#pragma once
// The installer package's own texts, inside a signed OPC package: "Distribution" (the components in the
// order they are installed) and, in each component's section, "PackageInfo" (identifier, version, install
// location), "Bom" (every folder, file and link, with mode, size and SHA-256), the payload files as parts
// "Payload/<Bom line>/<chunk>" (at most kChunkSize bytes each, so no part nears the reader's limit) and the
// optional "Scripts/preinstall" and "Scripts/postinstall". Parsers refuse anything the installer could not
// write safely: paths are relative, plain and below folders the Bom itself lists.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pkginstall {

inline constexpr char kDistributionPart[] = "Distribution";
inline constexpr char kPackageInfoPart[] = "PackageInfo";
inline constexpr char kBomPart[] = "Bom";
inline constexpr char kPreinstall[] = "preinstall";
inline constexpr char kPostinstall[] = "postinstall";
inline constexpr uint64_t kChunkSize = 32ull * 1024 * 1024;
inline constexpr size_t kMaxComponents = 64;
inline constexpr size_t kMaxBomEntries = 200000;
inline constexpr uint64_t kMaxFileSize = 16ull * 1024 * 1024 * 1024;

struct PackageInfo {
    std::string identifier;
    std::string version;
    std::string installLocation;  // absolute, normalised
};

enum class EntryKind { folder, file, link };

struct BomEntry {
    EntryKind kind = EntryKind::file;
    std::string path;  // relative to the install location
    mode_t mode = 0;   // folders and files; links have none
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits; files only
    std::string linkTarget;
};

// A plain name: [A-Za-z0-9._-], 1 to 255 bytes, not starting with "." (identifiers become file names).
bool isPlainIdentifier(std::string_view text);
// [0-9A-Za-z._-], 1 to 64 bytes.
bool isPackageVersion(std::string_view text);

// Each parser answers nothing and sets `error` for any text it does not take whole.
std::optional<std::vector<std::string>> parseDistribution(std::string_view text, std::string& error);
std::optional<PackageInfo> parsePackageInfo(std::string_view text, std::string& error);
std::optional<std::vector<BomEntry>> parseBom(std::string_view text, std::string& error);

// The texts as the parsers read them (written as given: tests make bad ones with them).
std::string formatDistribution(const std::vector<std::string>& components);
std::string formatPackageInfo(const PackageInfo& info);
std::string formatBom(const std::vector<BomEntry>& entries);

// "<component>/Payload/<index>/<chunk>", "<component>/Scripts/<name>", "<component>/<part>".
std::string payloadPart(const std::string& component, size_t index, uint64_t chunk);
std::string scriptPart(const std::string& component, const std::string& name);
std::string componentPart(const std::string& component, const std::string& part);
uint64_t chunkCount(uint64_t size);

}  // namespace pkginstall
