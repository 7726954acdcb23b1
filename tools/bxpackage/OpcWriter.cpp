/*
 * Builds a signed OPC package in two ways: BuildOpcEntries returns all entries in memory, while
 * OpcStreamWriter writes parts to the archive as they arrive and keeps only their names and
 * digests. Both follow one chain: the package entries are digested, the digests go into the XML
 * signature, the signature part is digested in turn for the manifest, and the manifest's bytes get
 * the RSA signature. Each link covers bytes already fixed, so the order cannot change. The
 * streaming writer needs all part names at construction, then each part once, then commit.
 */
#include "tools/bxpackage/OpcWriter.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace bxpackage {
namespace {

constexpr char kRelationshipsContentType[] = "application/vnd.openxmlformats-package.relationships+xml";
using namespace pk::packaging::format::opc;

struct DigestKind {
    const char* name;     // option value
    const char* evpName;  // OpenSSL's name
    const char* uri;      // XML-DSig digest method
    const char* signatureMethod;
};

constexpr DigestKind kDigests[] = {
    {"sha1", "SHA1", "http://www.w3.org/2000/09/xmldsig#sha1", "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
    {"sha256", "SHA256", "http://www.w3.org/2001/04/xmlenc#sha256",
     "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
    {"sha384", "SHA384", "http://www.w3.org/2001/04/xmldsig-more#sha384",
     "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384"},
    {"sha512", "SHA512", "http://www.w3.org/2001/04/xmlenc#sha512",
     "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"},
};

// Matches the exact lower-case option value. The reference points into the static table, so
// callers may keep it for as long as they like, as OpcStreamWriter::State does.
const DigestKind& FindDigest(const std::string& name) {
    for (const DigestKind& kind : kDigests)
        if (name == kind.name) return kind;
    throw std::runtime_error("unknown digest '" + name + "' (sha1, sha256, sha384 or sha512)");
}

// The buffer starts at OpenSSL's largest digest size and is cut to the length actually written,
// for example 32 bytes for sha256.
Bytes Digest(const Bytes& data, const DigestKind& kind) {
    const EVP_MD* md = EVP_get_digestbyname(kind.evpName);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(n);
    return out;
}

std::string Extension(const std::string& name) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
    // "_rels/.rels" gives "rels". A name ending in a dot also yields an empty string.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(dot + 1);
}

std::string ContentTypeOf(const std::string& name) {
    const std::string extension = Extension(name);
    if (extension == "rels") return kRelationshipsContentType;
    if (extension == "xml") return "application/xml";
    return "application/octet-stream";
}

// Compares without regard to case and expects the name before percent-encoding, since encoding
// would turn the brackets of "[Content_Types].xml" into %5B and %5D. The 17 is the length of
// "package/services/", so everything below that folder is refused.
bool IsReserved(const std::string& name) {
    return strcasecmp(name.c_str(), "[Content_Types].xml") == 0 || strcasecmp(name.c_str(), "_rels/.rels") == 0 ||
           strncasecmp(name.c_str(), "package/services/", 17) == 0;
}

std::string ContentTypesXml(const std::vector<std::string>& entryNames) {
    std::map<std::string, std::string> defaults = {
        {"rels", kRelationshipsContentType},
        {"xml", "application/xml"},
        {"psdor", "application/vnd.openxmlformats-package.digital-signature-origin"},
        {"psdsxs", "application/vnd.openxmlformats-package.digital-signature-xmlsignature+xml"},
        {"psmdcp", "application/vnd.openxmlformats-package.core-properties+xml"},
        {"bin", "application/octet-stream"},
    };
    std::string overrides;
    // A Default element works by extension only, so a name without one needs its own Override. For
    // the rest, emplace leaves an existing entry alone: "xml" keeps its type, and a new extension
    // such as "png" is added once as octet-stream however many parts have it.
    for (const std::string& name : entryNames) {
        const std::string extension = Extension(name);
        if (extension.empty())
            overrides += "<Override PartName=\"/" + XmlEscape(name) + "\" ContentType=\"application/octet-stream\"/>";
        else
            defaults.emplace(extension, "application/octet-stream");
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto& [extension, type] : defaults)
        xml += "<Default Extension=\"" + XmlEscape(extension) + "\" ContentType=\"" + XmlEscape(type) + "\"/>";
    return xml + overrides + "</Types>";
}

// Numbers the relationships from rId1 in the order given, which keeps the ids unique within one
// part. Targets come without a leading slash; it is added here to make them absolute within the
// package.
std::string RelationshipsXml(const std::vector<std::pair<std::string, std::string>>& typeAndTarget) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int id = 1;
    for (const auto& [type, target] : typeAndTarget)
        xml += "<Relationship Type=\"" + type + "\" Target=\"/" + XmlEscape(target) + "\" Id=\"rId" +
               std::to_string(id++) + "\"/>";
    return xml + "</Relationships>";
}

std::string CorePropertiesXml(const OpcCoreProperties& properties) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<coreProperties xmlns=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    // An empty field means the element is left out, not written empty.
    if (!properties.created.empty())
        xml += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + XmlEscape(properties.created) + "</dcterms:created>";
    if (!properties.modified.empty())
        xml +=
            "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + XmlEscape(properties.modified) + "</dcterms:modified>";
    if (!properties.version.empty()) xml += "<version>" + XmlEscape(properties.version) + "</version>";
    return xml + "</coreProperties>";
}

// Serves both for the parts listed in the signature's Manifest and for SignedInfo's reference to
// the Object, so the digest must have been made with the same kind that is passed here.
std::string ReferenceXml(const std::string& uri, const DigestKind& kind, const Bytes& digest) {
    return "<Reference URI=\"" + XmlEscape(uri) + "\"><DigestMethod Algorithm=\"" + kind.uri + "\"/><DigestValue>" +
           Base64(digest) + "</DigestValue></Reference>";
}

}  // namespace

std::string OpcEncodePartName(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for the shift below: a UTF-8 byte such as 0xC3 must give indexes
    // 12 and 3, making "%C3", where a signed char could give a negative index. A space becomes
    // "%20". The percent sign is itself encoded, as "%25", so encoding a name twice changes it;
    // callers pass the plain name exactly once.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

namespace {

// The caller's parts by their encoded entry names. The reader looks parts up ignoring case, so names that
// differ only in case would hide each other.
std::map<std::string, Bytes> EncodedParts(const std::map<std::string, Bytes>& parts) {
    std::map<std::string, Bytes> encoded;
    std::set<std::string> folded;
    for (const auto& [name, data] : parts) {
        // References and relationship targets put a slash in front of the name, so one that
        // already had it would come out doubled.
        if (name.empty() || name.front() == '/' || name.back() == '/')
            throw std::runtime_error("bad part name '" + name + "'");
        if (IsReserved(name)) throw std::runtime_error("part name '" + name + "' is the package's own");
        if (data.empty()) throw std::runtime_error("part '" + name + "' is empty: empty parts cannot be read back");
        // Only the folded copy is lower case; the entry keeps its own spelling. "Logo.png" and
        // "logo.png" both fold to "logo.png", so the second insert fails and the package is
        // refused.
        std::string lower = OpcEncodePartName(name);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!folded.insert(lower).second) throw std::runtime_error("part names differ only in case: '" + name + "'");
        encoded.emplace(OpcEncodePartName(name), data);
    }
    return encoded;
}

// Every entry before the signature: content types, the package's relationships, the parts, the core
// properties and the origin with its relationships.
std::vector<ZipEntry> PackageEntries(const std::map<std::string, Bytes>& parts, const OpcWriteOptions& options) {
    std::vector<ZipEntry> entries;
    auto add = [&entries](const std::string& name, Bytes data) { entries.push_back({name, std::move(data), false}); };
    // The relationship to the core properties and the part itself depend on the same option, here
    // and further down; changing one without the other would leave a dangling target or an
    // unreachable part.
    std::vector<std::pair<std::string, std::string>> packageRelationships = {{kOriginType, kOpcOriginPart}};
    if (options.coreProperties) packageRelationships.emplace_back(kCorePropertiesType, kOpcCorePropertiesPart);
    std::vector<std::string> allNames;
    for (const auto& [name, data] : parts) allNames.push_back(name);
    add("[Content_Types].xml", ToBytes(ContentTypesXml(allNames)));
    add("_rels/.rels", ToBytes(RelationshipsXml(packageRelationships)));
    for (const auto& [name, data] : parts) add(name, data);
    if (options.coreProperties) add(kOpcCorePropertiesPart, ToBytes(CorePropertiesXml(*options.coreProperties)));
    // The origin part carries nothing; only its relationships part matters.
    add(kOpcOriginPart, {});
    // Points at the signature part before it exists, which works because only its fixed name is
    // needed.
    add(kOpcOriginRelationshipsPart, ToBytes(RelationshipsXml({{kSignatureType, kOpcSignaturePart}})));
    return entries;
}

// An archive entry's name and the digest of its bytes: what the signature and the manifest are made of.
struct EntryDigest {
    std::string name;
    Bytes digest;
};

bool HasEntry(const std::vector<EntryDigest>& entries, const std::string& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const EntryDigest& entry) { return entry.name == name; });
}

// Keeps the order of the entries, which then becomes the order of the references in the signature
// and in the manifest.
std::vector<EntryDigest> DigestsOf(const std::vector<ZipEntry>& entries, const DigestKind& kind) {
    std::vector<EntryDigest> digests;
    for (const ZipEntry& entry : entries) digests.push_back({entry.name, Digest(entry.data, kind)});
    return digests;
}

// The XML signature over the parts it names: every entry but the content types, the origin and its
// relationships (which point at the signature itself) and those left out on purpose. Relationships parts
// are digested over their stored bytes, without the relationship transform: the reader takes their
// digests from the manifest.
std::string SignatureXml(const std::vector<EntryDigest>& entries, const SigningIdentity& identity,
                         const OpcWriteOptions& options, const DigestKind& partDigest,
                         const DigestKind& signatureDigest) {
    std::string manifestReferences;
    for (const EntryDigest& entry : entries) {
        if (entry.name == "[Content_Types].xml" || entry.name == kOpcOriginPart ||
            entry.name == kOpcOriginRelationshipsPart)
            continue;
        // The set is matched against archive names, so its members must be percent-encoded and
        // have no leading slash.
        if (options.unreferencedParts.count(entry.name)) continue;
        // The content type travels in the reference's URI, as in
        // "/docs/a.xml?ContentType=application/xml"; ReferenceXml does the escaping.
        manifestReferences +=
            ReferenceXml("/" + entry.name + "?ContentType=" + ContentTypeOf(entry.name), partDigest, entry.digest);
    }
    // A name that matches no entry is an error; otherwise a misspelt one would silently give a
    // package with nothing left out.
    for (const std::string& name : options.unreferencedParts)
        if (!HasEntry(entries, name)) throw std::runtime_error("no entry '" + name + "' to leave unsigned");
    // The digest in SignedInfo is taken over exactly this string, and the same string is placed in
    // the document below. Build it once and do not reformat it in between, or the two would no
    // longer agree.
    const std::string object =
        "<Object Id=\"idPackageObject\"><Manifest>" + manifestReferences + "</Manifest></Object>";
    const std::string signedInfo =
        "<SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"" +
        std::string(signatureDigest.signatureMethod) + "\"/>" +
        ReferenceXml("#idPackageObject", signatureDigest, Digest(ToBytes(object), signatureDigest)) + "</SignedInfo>";
    // Not an XML-DSig value (no canonicalisation): nothing checks it; authenticity rests on the manifest.
    const Bytes signatureValue = identity.Sign(ToBytes(signedInfo), signatureDigest.evpName);
    // Certificates are written in the order ChainDer returns them.
    std::string keyInfo = "<KeyInfo><X509Data>";
    for (const Bytes& der : identity.ChainDer()) keyInfo += "<X509Certificate>" + Base64(der) + "</X509Certificate>";
    keyInfo += "</X509Data></KeyInfo>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<Signature Id=\"SignatureIdValue\" xmlns=\"http://www.w3.org/2000/09/xmldsig#\">" +
           signedInfo + "<SignatureValue>" + Base64(signatureValue) + "</SignatureValue>" + keyInfo + object +
           "</Signature>";
}

// The manifest fixes the raw bytes of the signature part and of every relationships part.
std::string ManifestXml(const std::vector<EntryDigest>& entries, const OpcWriteOptions& options,
                        const DigestKind& partDigest) {
    std::string manifest = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<signatureManifest>";
    for (const EntryDigest& entry : entries) {
        // Picks relationships parts by extension, so a caller's "docs/_rels/a.xml.rels" is listed
        // along with the package's own. The signature part appears only if the caller has already
        // digested it, which is why this runs after SignatureXml.
        const bool special = entry.name == kOpcSignaturePart || Extension(entry.name) == "rels";
        if (!special || options.manifestOmissions.count(entry.name)) continue;
        manifest += "<reference uri=\"/" + XmlEscape(entry.name) + "\" digest=\"" + Base64(entry.digest) +
                    "\" digestAlgorithm=\"" + partDigest.uri + "\"/>";
    }
    // Checks that the entry exists, not that it would have been listed: omitting an ordinary part
    // passes and has no effect.
    for (const std::string& name : options.manifestOmissions)
        if (!HasEntry(entries, name)) throw std::runtime_error("no entry '" + name + "' to leave out of the manifest");
    return manifest + "</signatureManifest>";
}

}  // namespace

std::vector<ZipEntry> BuildOpcEntries(const std::map<std::string, Bytes>& parts, const SigningIdentity& identity,
                                      const OpcWriteOptions& options) {
    // Two digests may be in play. With sha256 for the parts and sha512 for the signature, part
    // references and manifest entries use SHA-256, while the Object reference and both RSA
    // signatures use SHA-512. An empty signature digest falls back to the part digest.
    const DigestKind& partDigest = FindDigest(options.digest);
    const DigestKind& signatureDigest =
        FindDigest(options.signatureDigest.empty() ? options.digest : options.signatureDigest);
    std::vector<ZipEntry> entries = PackageEntries(EncodedParts(parts), options);
    std::string signature =
        SignatureXml(DigestsOf(entries, partDigest), identity, options, partDigest, signatureDigest);
    // The hook runs before the part is stored and digested, so the manifest matches the edited
    // text, whatever the edit did to the signature's own contents.
    if (options.editSignaturePart) options.editSignaturePart(signature);
    entries.push_back({kOpcSignaturePart, ToBytes(signature), false});
    // Digests are taken again because the list now includes the signature part. The manifest and
    // its RSA signature are appended afterwards and so are not listed in it.
    const Bytes manifestBytes = ToBytes(ManifestXml(DigestsOf(entries, partDigest), options, partDigest));
    entries.push_back({kOpcManifestPart, manifestBytes, false});
    entries.push_back({kOpcExtendedSignaturePart, identity.Sign(manifestBytes, signatureDigest.evpName), false});
    return entries;
}

// Holds what must survive between parts. The identity is only referenced and is used again in
// commit, so the caller must keep it alive until then. The digest kind is fixed at sha256 for
// parts and signature alike.
struct OpcStreamWriter::State {
    State(const std::string& path, const SigningIdentity& signer) : zip(path), identity(signer) {}
    ZipStreamWriter zip;
    const SigningIdentity& identity;
    const DigestKind& kind = FindDigest("sha256");
    std::set<std::string> pending;  // encoded names still to come
    std::vector<EntryDigest> digests;
};

OpcStreamWriter::OpcStreamWriter(const std::string& path, const SigningIdentity& identity,
                                 const std::vector<std::string>& partNames)
    : state_(std::make_unique<State>(path, identity)) {
    // A map would silently merge repeated names, so the failed emplace is what reports them; names
    // differing only in case are caught by EncodedParts.
    std::map<std::string, Bytes> names;
    // The same checks as for parts given whole; a placeholder byte stands for each part's data.
    for (const std::string& name : partNames)
        if (!names.emplace(name, Bytes{0}).second) throw std::runtime_error("part '" + name + "' is named twice");
    std::vector<std::string> encoded;
    // The names are needed up front because the content types are written first and must cover the
    // extension of every part to come.
    for (const auto& [name, unused] : EncodedParts(names)) {
        encoded.push_back(name);
        state_->pending.insert(name);
    }
    // Content types and the package's relationships lead, as in a package written whole.
    add("[Content_Types].xml", ToBytes(ContentTypesXml(encoded)), false);
    add("_rels/.rels", ToBytes(RelationshipsXml({{kOriginType, kOpcOriginPart}})), false);
}

// Defined here, where State is complete, because destroying the unique_ptr needs the full type.
OpcStreamWriter::~OpcStreamWriter() = default;

// An entry under its archive name, digested for the signature.
void OpcStreamWriter::add(const std::string& entryName, const uint8_t* data, size_t size, bool store) {
    const EVP_MD* md = EVP_get_digestbyname(state_->kind.evpName);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!md || EVP_Digest(data, size, digest.data(), &n, md, nullptr) != 1) throw std::runtime_error("digest failed");
    digest.resize(n);
    // The digest is recorded only after the archive has accepted the entry, so one that throws
    // here never reaches the signature. The order of these records is the order of writing.
    state_->zip.add(entryName, data, size, store);
    state_->digests.push_back({entryName, std::move(digest)});
}

void OpcStreamWriter::add(const std::string& entryName, const Bytes& data, bool store) {
    add(entryName, data.data(), data.size(), store);
}

// Takes the plain name, as given to the constructor, and encodes it to match the pending set.
// Parts may come in any order.
void OpcStreamWriter::addPart(const std::string& name, const uint8_t* data, size_t size, bool store) {
    if (!state_) throw std::runtime_error("the package is already written");
    const std::string entry = OpcEncodePartName(name);
    // Checked before the name leaves the pending set, so after this error the part can still be
    // written with data.
    if (size == 0) throw std::runtime_error("part '" + name + "' is empty: empty parts cannot be read back");
    // Erasing returns 1 only the first time a declared name arrives; a second write or an
    // undeclared name returns 0.
    if (state_->pending.erase(entry) != 1)
        throw std::runtime_error("part '" + name + "' was not named first or is written twice");
    add(entry, data, size, store);
}

// Finishes the package once every declared part is there. The signature text is built before its
// own entry is added, so it does not refer to itself; the manifest is built after, so it does
// include the signature's digest. Moving either step would break that chain.
void OpcStreamWriter::commit() {
    if (!state_) throw std::runtime_error("the package is already written");
    if (!state_->pending.empty()) throw std::runtime_error("part '" + *state_->pending.begin() + "' was never written");
    const OpcWriteOptions options;
    add(kOpcOriginPart, {}, false);
    add(kOpcOriginRelationshipsPart, ToBytes(RelationshipsXml({{kSignatureType, kOpcSignaturePart}})), false);
    add(kOpcSignaturePart,
        ToBytes(SignatureXml(state_->digests, state_->identity, options, state_->kind, state_->kind)), false);
    const Bytes manifest = ToBytes(ManifestXml(state_->digests, options, state_->kind));
    add(kOpcManifestPart, manifest, false);
    // Signs the same buffer that was just stored, so the signature matches the manifest entry byte
    // for byte.
    add(kOpcExtendedSignaturePart, state_->identity.Sign(manifest, state_->kind.evpName), false);
    state_->zip.commit();
    // Dropping the state makes later calls to addPart or commit throw. If the archive's commit
    // throws, this line is not reached and the state remains.
    state_.reset();
}

}  // namespace bxpackage
