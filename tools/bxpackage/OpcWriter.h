#pragma once
// The OPC package writer: a folder's parts with content types, package relationships, the origin part,
// an XML signature part, the signature manifest and the RSA signature over it. Its options can also make
// the damaged packages that tests need.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/PackageFormat.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/ZipWriter.h"

namespace bxpackage {

// Fixed part names of the package's signature.
inline constexpr char kOpcOriginPart[] = "package/services/digital-signature/origin.psdor";
inline constexpr char kOpcOriginRelationshipsPart[] = "package/services/digital-signature/_rels/origin.psdor.rels";
inline constexpr char kOpcSignaturePart[] = "package/services/digital-signature/xml-signature/signature.psdsxs";
inline constexpr const char* kOpcManifestPart = pk::packaging::format::opc::kManifestPart;
inline constexpr const char* kOpcExtendedSignaturePart = pk::packaging::format::opc::kExtendedSignaturePart;
inline constexpr char kOpcCorePropertiesPart[] = "package/services/metadata/core-properties/core.psmdcp";

struct OpcCoreProperties {
    std::string created;   // round-trip date-time text; left out when empty
    std::string modified;  // same
    std::string version;   // left out when empty
};

struct OpcWriteOptions {
    // Digest of the signed parts, in the XML signature and in the manifest: sha1, sha256, sha384, sha512.
    std::string digest = "sha256";
    // The signature's first digest method and the hash of the manifest's RSA signature; empty: `digest`.
    std::string signatureDigest;
    std::optional<OpcCoreProperties> coreProperties;
    // Archive entries (percent-encoded part names) that the XML signature leaves out, so they stay unsigned.
    std::set<std::string> unreferencedParts;
    // Archive names the manifest leaves out (the signature part or a relationships part).
    std::set<std::string> manifestOmissions;
    // Called with the XML signature part's text before it is digested into the manifest.
    std::function<void(std::string&)> editSignaturePart;
};

// The archive's entries in the order they are written. Part names are percent-encoded into entry names.
// Throws std::runtime_error for parts it cannot write (reserved or clashing names, empty parts).
std::vector<ZipEntry> BuildOpcEntries(const std::map<std::string, Bytes>& parts, const SigningIdentity& identity,
                                      const OpcWriteOptions& options);

// The same package written part by part (the default options: sha256, no core properties): memory holds the
// part at hand and the digests. Every part's name is given first, since the content types lead the archive;
// each named part is then added once, in any order, and commit() signs and renames the package over the
// path. Throws std::runtime_error; the package is not written then.
class OpcStreamWriter {
public:
    OpcStreamWriter(const std::string& path, const SigningIdentity& identity,
                    const std::vector<std::string>& partNames);
    ~OpcStreamWriter();
    OpcStreamWriter(const OpcStreamWriter&) = delete;
    OpcStreamWriter& operator=(const OpcStreamWriter&) = delete;

    void addPart(const std::string& name, const uint8_t* data, size_t size, bool store);
    void commit();

private:
    void add(const std::string& entryName, const uint8_t* data, size_t size, bool store);
    void add(const std::string& entryName, const Bytes& data, bool store);
    struct State;
    std::unique_ptr<State> state_;
};

// The entry name of a part: every byte outside A-Z a-z 0-9 - . _ ~ / as %XX.
std::string OpcEncodePartName(const std::string& name);

}  // namespace bxpackage
