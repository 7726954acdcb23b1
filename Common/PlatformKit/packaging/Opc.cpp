/*
 * Opens an OPC package, a zip archive whose parts are linked by relationship files, and hands out
 * its parts by name. All signature work happens while the object is built: relationships lead to
 * the signature part, the caller's validator judges the certificates in it, the signing
 * certificate verifies the manifest, and the manifest's digest confirms the signature part, whose
 * references then supply the digests of the other parts. The outcome is one table from part name
 * to digest and archive path, which later reads and listings consult. COpc itself checks arguments
 * and forwards to impl.
 */
#include "Common/PlatformKit/packaging/Opc.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/packaging/PackageFormat.h"
#include "Common/PlatformKit/zip/ZipArchive.h"

namespace pk {

namespace {

constexpr char kPackageSource[] = "OpcPackage";
using namespace packaging::format;
using namespace packaging::format::opc;

// The limit is 134,217,728 bytes. The checks use "greater than", so a part of exactly that size is
// still accepted.
constexpr uint64_t kMaxPartSize = 128ull * 1024 * 1024;
// A signature carries its chain: a handful of certificates, never more than this.
constexpr size_t kMaxCertificates = 16;
constexpr int32_t kNoBytesCode = 2;
constexpr int32_t kTooLargeCode = 282;

struct PartHashInfo {
    std::vector<uint8_t> digestBytes;  // empty: no signed digest covers the part
    std::string digestMethod;
    std::string archivePath;  // empty: read under the part's name
};

bool TestIsSpeciallyHashedElement(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot);
    return extension == ".rels" || extension == ".psdsxs";
}

// What is known of one part. With isSigned false no signed reference covers it: the section
// listings leave it out, though it can still be found by name.
struct PartInfo {
    // The reader's own reads of structural parts: no digest is ever checked for them.
    explicit PartInfo(std::string partName)
        : name(std::move(partName)), isSigned(true), isSpeciallyHashed(TestIsSpeciallyHashedElement(name)) {}
    PartInfo(std::string partName, PartHashInfo hash, bool isSignedPart)
        : name(std::move(partName)),
          hashInfo(std::move(hash)),
          isSigned(isSignedPart),
          isSpeciallyHashed(TestIsSpeciallyHashedElement(name)) {}

    std::string name;
    PartHashInfo hashInfo;
    bool isSigned;
    bool isSpeciallyHashed;
};

// Orders names without regard to case, so in a table using it "A.xml" and "a.xml" are one key and
// a second emplace is dropped.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return CString::RawCaseInsensitiveCompare(a.c_str(), b.c_str()) < 0;
    }
};

// Takes off one slash only: "/a/b" becomes "a/b", "//a" becomes "/a". Relationship targets and
// callers may write the slash, but the tables hold names without it.
std::string RemoveForwardSlashPrefix(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name.substr(1) : name;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The size test comes first because a text shorter than the prefix can never match.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Keeps only the choice of algorithm and makes a new hash object for each use, so one adapter can
// serve several computations.
class CHashAdapter {
public:
    explicit CHashAdapter(crypto::SignatureHashAlgorithm algorithm) : m_algorithm(algorithm) {}

    std::unique_ptr<crypto::HashAlgorithm> Start() const { return crypto::HashAlgorithm::Create(m_algorithm); }

    std::vector<uint8_t> ComputeHash(const std::vector<uint8_t>& bytes) const {
        auto hash = crypto::HashAlgorithm::Create(m_algorithm);
        hash->Update(bytes.data(), bytes.size());
        auto digest = hash->Finalize();
        return std::vector<uint8_t>(digest.begin(), digest.end());
    }

private:
    crypto::SignatureHashAlgorithm m_algorithm;
};

// The match is exact, and any other text, an empty one included, throws. A digest whose method was
// never given is therefore refused rather than computed with a default.
std::unique_ptr<CHashAdapter> MakeHashGenerator(const std::string& uri) {
    if (uri == kSha256Uri) return std::make_unique<CHashAdapter>(crypto::SignatureHashAlgorithm::SHA256);
    if (uri == kSha1Uri) return std::make_unique<CHashAdapter>(crypto::SignatureHashAlgorithm::SHA1);
    throw COpcException(CString::Format("Unsupported digest generator algorithm '%s'", uri).c_str(), __func__, __FILE__,
                        __LINE__);
}

// Gives the bare algorithm for VerifySignature, which hashes by itself, where MakeHashGenerator
// gives an object to hash with.
crypto::SignatureHashAlgorithm MakeDigestGeneratorAlgorithmId(const std::string& uri) {
    if (uri == kSha1Uri) return crypto::SignatureHashAlgorithm::SHA1;
    if (uri == kSha256Uri) return crypto::SignatureHashAlgorithm::SHA256;
    throw COpcException(CString::Format("Unsupported digest generator algorithm '%s'.", uri).c_str(), __func__,
                        __FILE__, __LINE__);
}

[[noreturn]] void ThrowInvalidOperation(const std::string& message, const char* function, int line) {
    throw CInvalidOperationException(message, function, __FILE__, line);
}

[[noreturn]] void ThrowOpc(const std::string& message, const char* function, int line) {
    throw COpcException(message.c_str(), function, __FILE__, line);
}

// Positions the reader on the document's root element and checks its local name.
void ExpectRoot(CXmlReader& reader, const char* rootName, const char* noRootText, const char* wrongRootFormat) {
    if (reader.MoveToContent() != XmlNodeType::Element) ThrowInvalidOperation(noRootText, __func__, __LINE__);
    // Only the local name counts, so "cp:coreProperties" passes for "coreProperties" whatever
    // prefix the document uses.
    if (std::strcmp(reader.GetLocalName(), rootName) != 0)
        ThrowInvalidOperation(CString::Format(wrongRootFormat, reader.GetLocalName()), __func__, __LINE__);
}

// An end tag has a node type of its own, so each element matches once, at its start.
bool IsElementNamed(CXmlReader& reader, const char* name) {
    return reader.GetNodeType() == XmlNodeType::Element && std::strcmp(reader.GetLocalName(), name) == 0;
}

}  // namespace

// Holds the archive and all tables behind COpc. They are filled during construction; the public
// methods are const and only read them.
class COpc::impl {
public:
    impl(const std::string& path, ChainValidator validator)
        : m_containerPath(path), m_archive(m_containerPath), m_signerValidator(std::move(validator)) {
        // Runs first because the version lookup below needs the relationships it loads. A throw
        // from any of the three steps leaves no object, so an impl that exists has been through
        // the signature checks.
        DoInitForExistingArchives();
        BuildContentTypeMaps();
        ExtractContainerVersionFromVersionPart();
    }

    // Finds a part with or without a leading slash and in any case, and throws for an unknown one.
    // The reference points into m_parts, which no longer changes once construction is over, so it
    // stays valid as long as this object.
    const PartInfo& GetPartInfo(const std::string& partName) const {
        if (partName.empty()) throw CArgumentException("partName", "", __func__, __FILE__, __LINE__);
        const std::string name = RemoveForwardSlashPrefix(partName);
        auto it = m_parts.find(name);
        if (it == m_parts.end())
            throw CArgumentException("partName", CString::Format("Unable to find '%s' part in the container", name),
                                     __func__, __FILE__, __LINE__);
        return it->second;
    }

    // True for unsigned parts as well: it tells that the table knows the name, not that a verified
    // read would succeed.
    bool HasPart(const std::string& partName) const {
        if (partName.empty()) throw CArgumentException("partName", "", __func__, __FILE__, __LINE__);
        return m_parts.count(RemoveForwardSlashPrefix(partName)) != 0;
    }

    std::vector<uint8_t> GetPartBuffer(const PartInfo& part, bool verify) const {
        std::vector<uint8_t> bytes = GetPartBufferFromArchive(part);
        // Without verify the bytes come back as stored, with no digest compared. The opening steps
        // rely on this, since they read parts before any digest is known.
        if (!verify) return bytes;
        // A part without a digest is an error here, not a part with nothing to check.
        if (part.hashInfo.digestBytes.empty()) ThrowMissingHash(part);
        if (MakeHashGenerator(part.hashInfo.digestMethod)->ComputeHash(bytes) != part.hashInfo.digestBytes)
            ThrowHashMismatch(part);
        return bytes;
    }

    // The verified read without the part ever whole in memory: the same checks and failures, the digest
    // taken as the slices pass. The signed digest covers the bytes, so the zip CRC is not computed too.
    void ReadPartBuffer(const PartInfo& part, const CZipArchive::Sink& sink) const {
        const std::string archiveName = ArchiveNameOf(part);
        RefuseDeclaredTooLarge(archiveName);
        std::unique_ptr<crypto::HashAlgorithm> hash;
        // A part without a digest is still streamed to its end before the failure below. An
        // oversized or empty part is thus reported as such first, in the order GetPartBuffer
        // follows.
        if (!part.hashInfo.digestBytes.empty()) hash = MakeHashGenerator(part.hashInfo.digestMethod)->Start();
        uint64_t size = 0;
        m_archive.ReadFileData(
            archiveName,
            [&](const uint8_t* bytes, size_t length) {
                size += length;
                // Counts what really comes out, because the declared size may be absent or wrong.
                // The test precedes the sink, so the slice that crosses the limit is never passed
                // on.
                if (size > kMaxPartSize) ThrowTooLarge(archiveName, size);
                if (hash) hash->Update(bytes, length);
                // The sink sees the bytes before the digest is known. Its user must not act on
                // them until this method has returned without throwing.
                sink(bytes, length);
            },
            !hash);
        if (size == 0) ThrowNoBytes(archiveName);
        if (!hash) ThrowMissingHash(part);
        const std::vector<unsigned char> digest = hash->Finalize();
        // The form with both ends also compares the lengths, so a signed digest that is longer or
        // shorter never matches.
        if (!std::equal(digest.begin(), digest.end(), part.hashInfo.digestBytes.begin(),
                        part.hashInfo.digestBytes.end()))
            ThrowHashMismatch(part);
    }

    // For section "a", the part "a/b/c.xml" is listed as "b/c.xml", so deeper levels are included.
    // The empty section is different: it lists only parts with no slash in their name.
    std::vector<std::string> GetSectionPartNames(const std::string& section) const {
        const std::string prefix = section.empty() ? std::string() : section + "/";
        std::vector<std::string> names;
        for (const auto& [key, part] : m_parts) {
            // The length test drops an entry that is nothing but the prefix, such as "a/", which
            // would leave an empty name.
            if (!part.isSigned || part.name.size() <= prefix.size()) continue;
            if (prefix.empty()) {
                if (part.name.find('/') == std::string::npos) names.push_back(part.name);
            } else if (StartsWithIgnoringCase(part.name, prefix)) {
                names.push_back(part.name.substr(prefix.size()));
            }
        }
        return names;
    }

    // Lists the direct subfolders of a section. For parent "a", "a/b/c.xml" gives "b", and
    // "a/x.xml" gives nothing as no slash follows the prefix; for the empty parent, "a/x.xml"
    // gives "a".
    std::vector<std::string> GetSectionNames(const std::string& parent) const {
        const std::string prefix = parent.empty() ? std::string() : parent + "/";
        std::vector<std::string> names;
        for (const auto& [key, part] : m_parts) {
            if (!part.isSigned || part.name.size() <= prefix.size()) continue;
            if (!StartsWithIgnoringCase(part.name, prefix)) continue;
            const size_t slash = part.name.find('/', prefix.size());
            if (slash == std::string::npos) continue;
            std::string name = part.name.substr(prefix.size(), slash - prefix.size());
            // Several parts share a folder, so a name is added only once. This comparison minds
            // case, unlike the prefix test.
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        return names;
    }

private:
    using PartTable = std::map<std::string, PartInfo, CaseInsensitiveLess>;
    using DigestTable = std::map<std::string, PartHashInfo>;

    // The signing certificate alone, without its chain, and the algorithm the manifest signature
    // is to be verified with.
    struct SigningInfo {
        crypto::CCertificate certificate;
        crypto::SignatureHashAlgorithm algorithm;
    };

    // Opening --------------------------------------------------------------------------------------------

    void DoInitForExistingArchives() {
        // Must come first: HasEntryEndingWith searches the names loaded here, and while they are
        // empty the signature part's relationship could not be found.
        GetArchivedPartNames();
        BuildPackageRelationshipMaps();

        const std::string signaturePartName = GetDigitalSignaturesPartName();
        // No digest is known yet, so this read is unverified. The one buffer serves every step
        // below, which makes the bytes whose digest is checked the same bytes that are parsed.
        const std::vector<uint8_t> signaturePart = GetPartBuffer(PartInfo(signaturePartName), false);
        // The digests are only collected here. They carry no weight until ValidateSignature has
        // verified the manifest they come from.
        BuildSpecialPartsHashMapFromManifest();
        ValidateSecurityParts();
        const SigningInfo signingInfo = GetPackageSigningInfo(signaturePart, true);
        // Verifies the manifest with the certificate the validator has just accepted; the digests
        // in the manifest count from here on.
        ValidateSignature(signingInfo);
        // Has to stand between the manifest check and the table: it confirms the signature part by
        // its manifest digest, and only then are the references in that part used.
        ValidateSignaturePartDigest(signaturePart);
        BuildPartNameToPartInfoMap(signaturePart);
        for (const auto& [name, hash] : m_specialDigests) {
            // A digest from the manifest replaces whatever the signature part said of the same
            // name. The erase is needed because emplace would keep the older entry, and it also
            // removes one spelled in another case.
            m_parts.erase(name);
            m_parts.emplace(name, PartInfo(name, hash, true));
        }
        // Reads every part that has a digest and throws its bytes away, just to compare digests. A
        // changed part therefore fails the opening, at the cost of one full pass over those parts.
        for (const auto& [key, part] : m_parts)
            if (part.isSigned && !part.hashInfo.digestBytes.empty())
                ReadPartBuffer(part, [](const uint8_t*, size_t) {});
    }

    // Reads the directory once. A flag, not an empty list, tells whether that happened, so an
    // archive without entries is not asked again.
    const std::vector<std::string>& GetArchivedPartNames() {
        if (m_entryNamesNotRead) {
            m_entryNames = m_archive.GetEntryNames();
            m_entryNamesNotRead = false;
        }
        return m_entryNames;
    }

    bool HasEntryEndingWith(const std::string& suffix) const {
        return std::any_of(m_entryNames.begin(), m_entryNames.end(),
                           [&](const std::string& name) { return EndsWith(name, suffix); });
    }

    [[noreturn]] void ThrowMissingHash(const PartInfo& part) const {
        ThrowOpc(CString::Format("Missing hash information in '%s' for '%s' in '%s'", m_signaturePartName, part.name,
                                 m_containerPath),
                 __func__, __LINE__);
    }

    [[noreturn]] void ThrowHashMismatch(const PartInfo& part) const {
        ThrowOpc(CString::Format("Computed hash does not match precomputed hash for container part named '%s' in '%s'.",
                                 part.name, m_containerPath),
                 __func__, __LINE__);
    }

    // The declared size is refused before anything is inflated, so an outsized entry costs no memory.
    void RefuseDeclaredTooLarge(const std::string& archiveName) const {
        // An entry with no declared size passes here and is left to the checks on the real size.
        const auto declared = m_archive.GetEntrySize(archiveName);
        if (declared.has_value() && *declared > kMaxPartSize) ThrowTooLarge(archiveName, *declared);
    }

    // The archive path can differ from the part name: a part named "a b.xml" may be stored as
    // "a%20b.xml", and only the stored spelling finds the entry.
    static std::string ArchiveNameOf(const PartInfo& part) {
        return RemoveForwardSlashPrefix(part.hashInfo.archivePath.empty() ? part.name : part.hashInfo.archivePath);
    }

    [[noreturn]] static void ThrowNoBytes(const std::string& archiveName) {
        throw COpcException(kNoBytesCode,
                            CString::Format("Unable extract '%s' part-content from the zip archive.", archiveName),
                            __func__, __FILE__, __LINE__);
    }

    std::vector<uint8_t> GetPartBufferFromArchive(const PartInfo& part) const {
        const std::string archiveName = ArchiveNameOf(part);
        RefuseDeclaredTooLarge(archiveName);
        std::vector<uint8_t> bytes = m_archive.GetFileData(archiveName);
        // No bytes counts as a failed read, so a part of zero length cannot be read, nor pass the
        // digest pass while opening.
        if (bytes.empty()) ThrowNoBytes(archiveName);
        if (bytes.size() > kMaxPartSize) ThrowTooLarge(archiveName, bytes.size());
        return bytes;
    }

    [[noreturn]] static void ThrowTooLarge(const std::string& archiveName, uint64_t size) {
        throw COpcException(
            kTooLargeCode,
            CString::Format("Parts larger than 128 MB are currently not supported. Extracted size of '%s' = '%lu'.",
                            archiveName, static_cast<unsigned long>(size)),
            __func__, __FILE__, __LINE__);
    }

    // Relationships ----------------------------------------------------------------------------------------

    void BuildPackageRelationshipMaps() {
        // The package as a whole has no part name, so a fixed text stands in as the source of its
        // relationships.
        m_packageRelationships =
            ParseRelationships(GetPartBuffer(PartInfo(kPackageRelationshipsPart), false), kPackageSource);
    }

    // Collects each "Relationship" at any depth below the root, in document order. One incomplete
    // element fails the whole part instead of being skipped.
    static std::vector<OpcPackageRelationship> ParseRelationships(const std::vector<uint8_t>& bytes,
                                                                  const std::string& source) {
        CXmlReader reader(bytes);
        ExpectRoot(reader, "Relationships", "Could not find root element in package relationships part",
                   "Unexpected root element '%s' in package relationships part");
        std::vector<OpcPackageRelationship> relationships;
        while (reader.Read() != XmlNodeType::None) {
            if (!IsElementNamed(reader, "Relationship")) continue;
            std::string target, type, id;
            for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("Target"))
                    target = attribute.GetValue();
                else if (attribute.IsNamed("Type"))
                    type = attribute.GetValue();
                else if (attribute.IsNamed("Id"))
                    id = attribute.GetValue();
            }
            // An attribute that is present but empty is treated like a missing one.
            if (target.empty() || type.empty() || id.empty())
                ThrowInvalidOperation("At least one required attributes 'Target', 'Type', or 'Id' was not found.",
                                      __func__, __LINE__);
            // The target loses its leading slash here, so it can be compared with the names in the
            // tables and used as an archive name directly.
            relationships.push_back({source, RemoveForwardSlashPrefix(target), type, id});
        }
        return relationships;
    }

    std::vector<OpcPackageRelationship> GetPackageRelationshipsByType(const std::string& type) const {
        std::vector<OpcPackageRelationship> found;
        for (const auto& relationship : m_packageRelationships)
            if (relationship.type == type) found.push_back(relationship);
        return found;
    }

    // A part's relationships lie beside it in a "_rels" folder: "x/y/o.bin" has
    // "x/y/_rels/o.bin.rels". For "o.bin" at the top level the pattern gives "/_rels/o.bin.rels",
    // and the leading slash is taken off.
    std::vector<OpcPackageRelationship> GetRelationshipsByType(const std::string& sourcePart,
                                                               const std::string& type) const {
        const size_t slash = sourcePart.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : sourcePart.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? sourcePart : sourcePart.substr(slash + 1);
        const std::string relationshipsPart =
            RemoveForwardSlashPrefix(CString::Format("%s/_rels/%s.rels", folder, leaf));
        // A part need not have relationships, so a missing file gives an empty result and the
        // caller decides whether that is an error.
        if (!HasEntryEndingWith(relationshipsPart)) return {};
        std::vector<OpcPackageRelationship> found;
        for (auto& relationship : ParseRelationships(GetPartBuffer(PartInfo(relationshipsPart), false), sourcePart))
            if (relationship.type == type) found.push_back(std::move(relationship));
        return found;
    }

    // Content types and core properties -----------------------------------------------------------------

    void BuildContentTypeMaps() {
        const std::vector<uint8_t> bytes = GetPartBuffer(PartInfo(kContentTypesPart), false);
        CXmlReader reader(bytes);
        ExpectRoot(reader, "Types", "Could not find root element in content types part",
                   "Unexpected root element '%s' in content types part");
        // Read returns None at the end of the document, which ends this loop and the similar ones
        // below.
        while (reader.Read() != XmlNodeType::None) {
            if (IsElementNamed(reader, "Default")) {
                // Taken in a statement of its own so that the two attributes are read in a fixed
                // order; two calls inside one argument list would have none.
                std::string extension = reader.GetAttributeAs<std::string>("Extension");
                m_contentTypeDefaults.emplace(std::move(extension), reader.GetAttributeAs<std::string>("ContentType"));
            } else if (IsElementNamed(reader, "Override")) {
                std::string partName = reader.GetAttributeAs<std::string>("PartName");
                m_contentTypeOverrides.emplace(std::move(partName), reader.GetAttributeAs<std::string>("ContentType"));
            }
        }
    }

    void ExtractContainerVersionFromVersionPart() {
        const auto relationships = GetPackageRelationshipsByType(kCorePropertiesType);
        // The core properties are optional. Without them the version stays empty and the time
        // stamp stays at the minimum date.
        if (relationships.empty()) return;
        if (relationships.size() > 1)
            ThrowOpc(CString::Format("Unexpected number '%d' of relationships '%s' in '%s'.",
                                     static_cast<int>(relationships.size()), kCorePropertiesType, m_containerPath),
                     __func__, __LINE__);
        const std::vector<uint8_t> bytes = GetPartBuffer(PartInfo(relationships.front().target), false);
        CXmlReader reader(bytes);
        ExpectRoot(reader, "coreProperties", "Could not find root element in version information",
                   "Unexpected root element '%s' in version info part");
        while (reader.Read() != XmlNodeType::None) {
            // Both elements fill the same field, so the one later in the document wins.
            if (IsElementNamed(reader, "created") || IsElementNamed(reader, "modified")) {
                // Steps to the node right after the start tag, which must be the text. An empty
                // element or a nested one is refused instead of leaving the old value in place.
                const XmlNodeType next = reader.Read();
                if (next != XmlNodeType::Text)
                    ThrowInvalidOperation(
                        CString::Format("Unexpected nodeType '%d' in version node named 'created' or 'modified'",
                                        static_cast<int>(next)),
                        __func__, __LINE__);
                m_packageTimeStamp = CUtcDateTime::FromRoundTripString(reader.GetValue());
            } else if (IsElementNamed(reader, "version")) {
                const XmlNodeType next = reader.Read();
                if (next != XmlNodeType::Text)
                    ThrowInvalidOperation(CString::Format("Unexpected nodeType '%d' in version node named 'version'",
                                                          static_cast<int>(next)),
                                          __func__, __LINE__);
                m_packageVersion = reader.GetValue();
                if (m_packageVersion.empty())
                    ThrowInvalidOperation("Badly formed OPC container version number.", __func__, __LINE__);
            }
        }
    }

    // Signature ------------------------------------------------------------------------------------------

    std::string GetDigitalSignaturesPartName() {
        // Follows two links, from the package to the origin part and from there to the signature
        // part. Exactly one is required at each step, so there is never a choice between
        // signatures.
        const auto origins = GetPackageRelationshipsByType(kOriginType);
        if (origins.size() != 1)
            ThrowOpc(CString::Format("Unexpected number '%d' of relationships '%s' in '%s'",
                                     static_cast<int>(origins.size()), kOriginType, m_containerPath),
                     __func__, __LINE__);
        const auto signatures = GetRelationshipsByType(origins.front().target, kSignatureType);
        if (signatures.size() != 1)
            ThrowOpc(CString::Format("Unexpected number '%d' of relationships '%s' in '%s'",
                                     static_cast<int>(signatures.size()), kSignatureType, m_containerPath),
                     __func__, __LINE__);
        // Kept as a member because the digest lookup in the manifest and the later error messages
        // need the name.
        m_signaturePartName = signatures.front().target;
        return m_signaturePartName;
    }

    // Reads the manifest's list of parts, each with a digest over its raw bytes. The signature
    // part must be among them, which ValidateSignaturePartDigest enforces later.
    void BuildSpecialPartsHashMapFromManifest() {
        const std::vector<uint8_t> bytes = GetPartBuffer(PartInfo(kManifestPart), false);
        CXmlReader reader(bytes);
        ExpectRoot(reader, "signatureManifest", "Could not find root element in signature manifest part",
                   "Unexpected root element '%s' in signature manifest part");
        while (reader.Read() != XmlNodeType::None) {
            if (!IsElementNamed(reader, "reference")) continue;
            std::string uri, digest, algorithm;
            for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
                if (attribute.IsNamed("uri"))
                    uri = attribute.GetValue();
                else if (attribute.IsNamed("digest"))
                    digest = attribute.GetValue();
                else if (attribute.IsNamed("digestAlgorithm"))
                    algorithm = attribute.GetValue();
            }
            if (uri.empty() || digest.empty() || algorithm.empty())
                ThrowInvalidOperation(
                    "At least one required attributes 'uri', 'digest', or 'digestAlgorithm' was not found.", __func__,
                    __LINE__);
            const std::string name = RemoveForwardSlashPrefix(uri);
            // A name listed twice keeps its first digest. The name also serves as the archive
            // path, so these parts are read under the name as the manifest spells it.
            m_specialDigests.emplace(name, PartHashInfo{CConvert::FromBase64String(digest), algorithm, name});
        }
    }

    void ValidateSecurityParts() const {
        if (!HasEntryEndingWith(kManifestPart))
            ThrowInvalidOperation("Did not find the signature manifest part in the container", __func__, __LINE__);
        if (!HasEntryEndingWith(kExtendedSignaturePart))
            ThrowInvalidOperation("Did not find the signature part in the container", __func__, __LINE__);
    }

    // Reads the digest algorithm and the certificates in one forward pass, so the first
    // "DigestMethod" has to come before the certificates.
    SigningInfo GetPackageSigningInfo(const std::vector<uint8_t>& signaturePart, bool validate) const {
        CXmlReader reader(signaturePart);
        ExpectRoot(reader, "Signature", "Could not find root element in dsig xml part",
                   "Unexpected root element '%s' in dsig xml part");
        std::string algorithm;
        if (reader.MoveToElementNamed("DigestMethod")) algorithm = reader.GetAttributeAs<std::string>("Algorithm");

        // The signing certificate first, then the rest of the chain as the signature carries it.
        std::vector<crypto::CCertificate> certificates;
        // The count is tested first, so at 16 certificates the reading stops without an error and
        // any further ones are not looked at.
        while (certificates.size() < kMaxCertificates && reader.MoveToElementNamed("X509Certificate")) {
            // An empty element has no end tag, so the loop below would run on into whatever
            // follows it. The reader steps past it and goes on searching.
            if (reader.IsEmptyElement()) {
                reader.Read();
                continue;
            }
            XmlNodeType type;
            // Takes the first text inside the element and passes over other nodes, such as
            // comments. An element that ends without text adds no certificate.
            while ((type = reader.Read()) != XmlNodeType::None && type != XmlNodeType::EndElement) {
                if (type != XmlNodeType::Text) continue;
                crypto::CCertificate decoded{std::string(reader.GetValue())};
                // Text that is no certificate is as good as none: the validator only ever sees real bytes.
                if (decoded.GetRawData().empty())
                    ThrowOpc(CString::Format("Missing or malformed X509Certificate element in '%s'.", m_containerPath),
                             __func__, __LINE__);
                certificates.push_back(std::move(decoded));
                break;
            }
        }
        // Guarantees that a validator is never called with an empty chain, which the front() in
        // MakeOpc depends on.
        if (certificates.empty())
            ThrowOpc(CString::Format("Missing or malformed X509Certificate element in '%s'.", m_containerPath),
                     __func__, __LINE__);
        // The validator gets the chain as the document orders it, the signing certificate first. A
        // false answer ends the opening.
        if (validate && !m_signerValidator(certificates))
            ThrowInvalidOperation(CString::Format("Signing certificate validation failed in '%s'.", m_containerPath),
                                  __func__, __LINE__);
        const crypto::SignatureHashAlgorithm hashAlgorithm = MakeDigestGeneratorAlgorithmId(algorithm);
        // The first certificate is moved out only now, after the validator has seen the whole
        // list.
        return SigningInfo{std::move(certificates.front()), hashAlgorithm};
    }

    // The signature is detached: it lies in a part of its own and covers the manifest's raw bytes.
    // Any change to the manifest, even in white space, makes the verification fail.
    void ValidateSignature(const SigningInfo& signingInfo) const {
        const std::vector<uint8_t> manifest = GetPartBuffer(PartInfo(kManifestPart), false);
        const std::vector<uint8_t> signature = GetPartBuffer(PartInfo(kExtendedSignaturePart), false);
        if (!signingInfo.certificate.VerifySignature(manifest, signature, signingInfo.algorithm))
            ThrowInvalidOperation("Container is not properly signed", __func__, __LINE__);
    }

    void ValidateSignaturePartDigest(const std::vector<uint8_t>& signaturePart) const {
        // This table minds case, so the manifest must spell the name exactly as the relationship
        // does, apart from a leading slash.
        auto it = m_specialDigests.find(m_signaturePartName);
        if (it == m_specialDigests.end())
            ThrowOpc(CString::Format("Missing hash information in '%s' for '%s' in '%s'", kManifestPart,
                                     m_signaturePartName, m_containerPath),
                     __func__, __LINE__);
        if (MakeHashGenerator(it->second.digestMethod)->ComputeHash(signaturePart) != it->second.digestBytes)
            ThrowOpc(CString::Format("Failed computed/precomputed hash match for package part '%s' in '%s'.",
                                     m_signaturePartName, m_containerPath),
                     __func__, __LINE__);
    }

    // Gathers the references of the signature part by decoded name, then goes through the archive
    // entries and pairs each with its reference. Entries without one are entered as unsigned.
    void BuildPartNameToPartInfoMap(const std::vector<uint8_t>& signaturePart) {
        DigestTable references;
        CXmlReader reader(signaturePart);
        // These carry over from one element to the next: a "DigestValue" is stored with the URI
        // and method read last, so both must come before it in the document.
        std::string currentUri, currentRawPath, currentMethod;
        while (reader.Read() != XmlNodeType::None) {
            if (IsElementNamed(reader, "Reference")) {
                std::string uri = reader.GetAttributeAs<std::string>("URI");
                const size_t question = uri.rfind('?');
                // "/a/b.xml?ContentType=x" names the part "a/b.xml"; "#id" stays as it is.
                if (question != std::string::npos) uri = question == 0 ? std::string() : uri.substr(1, question - 1);
                // The undecoded path is kept for reading the archive, while the decoded one
                // becomes the part name: "a%20b.xml" is stored under "a b.xml".
                currentRawPath = uri;
                currentUri = CUrl::UrlDecode(uri);
            } else if (IsElementNamed(reader, "DigestMethod")) {
                currentMethod = reader.GetAttributeAs<std::string>("Algorithm");
            } else if (IsElementNamed(reader, "DigestValue")) {
                const std::string digestText = ParseDigestValue(reader);
                // An empty digest must not get into the table, where empty digest bytes mean that
                // no signed digest covers the part.
                if (digestText.empty())
                    ThrowInvalidOperation(CString::Format("missing digestValue for URI = '%s'", currentUri), __func__,
                                          __LINE__);
                // When a name is referenced twice, the first digest stays.
                references.emplace(currentUri,
                                   PartHashInfo{CConvert::FromBase64String(digestText), currentMethod, currentRawPath});
            }
        }
        // The archive's entries lead here, so a reference that matches no entry is dropped without
        // an error.
        for (const std::string& entryName : m_entryNames) {
            const std::string name = CUrl::UrlDecode(entryName);
            // Two entries can decode to the same name or differ only in case; the first in the
            // archive keeps the place.
            if (m_parts.count(name)) continue;
            // Unlike m_parts, this table minds case, so an entry spelled in another case than its
            // reference goes in as unsigned.
            auto it = references.find(name);
            if (it != references.end())
                m_parts.emplace(name, PartInfo(name, it->second, true));
            else  // read under the entry's own name: the decoded one need not exist in the archive
                m_parts.emplace(name, PartInfo(name, PartHashInfo{{}, {}, entryName}, false));
        }
    }

    // Returns the text of the current "DigestValue", or an empty string when there is none, which
    // the caller turns into an error.
    static std::string ParseDigestValue(CXmlReader& reader) {
        std::string text;
        if (reader.IsEmptyElement()) return text;
        XmlNodeType type;
        // A later text node replaces an earlier one. Stopping at the end tag keeps the reader from
        // running into the next reference.
        while ((type = reader.Read()) != XmlNodeType::None && type != XmlNodeType::EndElement) {
            if (type == XmlNodeType::Element && reader.IsEmptyElement()) break;
            if (type == XmlNodeType::Text) text = reader.GetValue();
        }
        return text;
    }

    // Has to stay declared before m_archive: members are built in the order of declaration, and
    // the archive is opened from this path.
    std::string m_containerPath;
    CZipArchive m_archive;
    ChainValidator m_signerValidator;
    std::vector<std::string> m_entryNames;
    bool m_entryNamesNotRead = true;
    CUtcDateTime m_packageTimeStamp = CUtcDateTime::MinValue();
    std::string m_packageVersion;
    // Keyed by the decoded name without a leading slash, with case ignored.
    PartTable m_parts;
    std::map<std::string, std::string> m_contentTypeOverrides;
    std::map<std::string, std::string> m_contentTypeDefaults;
    std::vector<OpcPackageRelationship> m_packageRelationships;
    std::string m_signaturePartName;
    DigestTable m_specialDigests;  // raw-byte digests from the signature manifest
};

std::unique_ptr<COpc> COpc::OpenRead(const std::string& path, SignerValidator signerValidator) {
    return MakeOpc(path, std::move(signerValidator));
}

std::unique_ptr<COpc> COpc::MakeOpc(const std::string& path, SignerValidator signerValidator) {
    // Has to be checked before the wrapping below: the lambda is always callable, so an empty
    // validator inside it would show only when the chain is checked.
    if (!signerValidator)
        throw CArgumentException("signerValidator", "A signer validator is required.", __func__, __FILE__, __LINE__);
    return std::make_unique<COpc>(
        CKey(), path, [validator = std::move(signerValidator)](const std::vector<crypto::CCertificate>& chain) {
            // Hands on the signing certificate only. A caller who wants to judge the rest of the
            // chain uses OpenReadWithChain.
            return validator(chain.front());
        });
}

std::unique_ptr<COpc> COpc::OpenReadWithChain(const std::string& path, ChainValidator chainValidator) {
    if (!chainValidator)
        throw CArgumentException("signerValidator", "A signer validator is required.", __func__, __FILE__, __LINE__);
    return std::make_unique<COpc>(CKey(), path, std::move(chainValidator));
}

COpc::COpc(CKey, const std::string& path, ChainValidator chainValidator)
    : m_impl(std::make_unique<impl>(path, std::move(chainValidator))) {}

// Defined here, where impl is a complete type, because destroying the pointer to it needs that.
COpc::~COpc() = default;

// Verifies unless the caller expressly asks otherwise through the other overload.
std::vector<uint8_t> COpc::GetPartBytes(const std::string& partName) const { return GetPartBytes(partName, true); }

std::vector<uint8_t> COpc::GetPartBytes(const std::string& partName, bool verify) const {
    return m_impl->GetPartBuffer(m_impl->GetPartInfo(partName), verify);
}

// Passes the bytes to the sink in slices and reports a wrong digest by throwing only after the
// last one.
void COpc::ReadPartBytes(const std::string& partName, const PartSink& sink) const {
    m_impl->ReadPartBuffer(m_impl->GetPartInfo(partName), sink);
}

// The digest recorded at opening, not one computed now. It is empty for an unsigned part, while an
// unknown name throws.
std::vector<uint8_t> COpc::GetPartHash(const std::string& partName) const {
    return m_impl->GetPartInfo(partName).hashInfo.digestBytes;
}

std::vector<uint8_t> COpc::GetSectionPartBytes(const std::string& section, const std::string& partName) const {
    // An empty section would give "/name", whose slash is then removed, and the part would be
    // looked up at the top level instead.
    if (section.empty()) throw CArgumentException("section", "", __func__, __FILE__, __LINE__);
    if (partName.empty()) throw CArgumentException("partName", "", __func__, __FILE__, __LINE__);
    return GetPartBytes(CString::Format("%s/%s", section, partName), true);
}

std::vector<std::string> COpc::GetSectionPartNames(const std::string& section) const {
    // The lookup adds its own slash: "a/" would become "a//", match nothing and look like an empty
    // section.
    if (!section.empty() && section.back() == '/')
        throw COpcException(CString::Format("Section name '%s' cannot end with a '/'", section).c_str(), __func__,
                            __FILE__, __LINE__);
    return m_impl->GetSectionPartNames(section);
}

std::vector<std::string> COpc::GetSectionNames(const std::string& parentSection) const {
    // Refused for the same reason as in GetSectionPartNames; the empty name stays allowed and
    // means the top level.
    if (!parentSection.empty() && parentSection.back() == '/')
        throw COpcException(CString::Format("Parent section name '%s' cannot end with a '/'", parentSection).c_str(),
                            __func__, __FILE__, __LINE__);
    return m_impl->GetSectionNames(parentSection);
}

bool COpc::PartExists(const std::string& partName) const { return m_impl->HasPart(partName); }

}  // namespace pk
