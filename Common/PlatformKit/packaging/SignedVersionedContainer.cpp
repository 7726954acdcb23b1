/*
 * Opens a zip container of signed parts, checks it while the object is being built, and serves its
 * parts by name afterwards. The manifest carries the certificate chain and the digests of the
 * listed parts, so checking runs from the chain to the manifest bytes and from their signature to
 * the parts. A failed check throws out of the constructor, which leaves no object behind. Later
 * lookups go through the manifest's digest map instead of the archive's own entries, and reading a
 * part hashes it again.
 */
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"

#include <cstring>
#include <unordered_set>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/CertificateChain.h"
#include "Common/PlatformKit/crypto/CmsMessage.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/packaging/ContainerDocuments.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "Common/PlatformKit/packaging/PackageFormat.h"
#include "Common/PlatformKit/zip/ZipArchive.h"

// The level is tested first, so the trace arguments are not evaluated when the level is off. The
// do/while wrapper makes the macro a single statement, usable after an unbraced if.
#define SVC_TRACE(level, letter, ...)                                                                   \
    do {                                                                                                \
        if (pk::CTrace::ShouldTrace(level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

namespace pk::packaging {

namespace {

using namespace format;
using namespace format::svc;

using Bytes = std::vector<uint8_t>;

// Function and line come from the caller, so the exception points at the failed check and not at
// this helper. Code 0 marks a refusal without a zip error.
[[noreturn]] void ThrowOpc(const std::string& message, const char* function, int line) {
    throw COpcException(0, message, function, __FILE__, line);
}

[[noreturn]] void ThrowPartMissing(const std::string& name, const char* function, int line) {
    ThrowOpc(CString::Format("Part '%s' does not exist", name), function, line);
}

// Independent of the locale: only 'A' to 'Z' change, and bytes of multi-byte characters pass
// through as they are.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

// Drops a single slash only: "/a/b" becomes "a/b", while "//a" becomes "/a".
std::string NormalizePartPath(const std::string& path) {
    return (!path.empty() && path.front() == '/') ? path.substr(1) : path;
}

// Leaves exactly one slash at the joint: "a" and "b", "a/" and "b", "a" and "/b", and "a/" and
// "/b" all give "a/b". An empty section returns the part name untouched.
std::string JoinSectionAndPart(const std::string& section, const std::string& partName) {
    if (section.empty()) return partName;
    const bool sectionSlash = section.back() == '/';
    const bool partSlash = !partName.empty() && partName.front() == '/';
    if (sectionSlash && partSlash) return section + partName.substr(1);
    if (sectionSlash != partSlash) return section + partName;
    return section + "/" + partName;
}

// Filled once by ReadManifest. Until Validate has succeeded its contents are unproven, and the
// public methods can only reach it after that.
class CSignatureManifest {
public:
    using DigestMap = documents::DigestMap;

    // The listed entry for a name (case ignored), or throws "Part '%s' does not exist".
    const DigestMap::value_type& Find(const std::string& name, const char* function) const {
        const auto it = m_digests.find(name);
        if (it == m_digests.end()) ThrowPartMissing(name, function, __LINE__);
        return *it;
    }

    bool Lists(const std::string& name) const { return m_digests.count(name) != 0; }

    std::vector<crypto::CCertificate> m_chain;
    DigestMap m_digests;
};

}  // namespace

class CSignedVersionedContainer::impl {
public:
    // The order matters: Validate needs the chain, digests and raw bytes that ReadManifest stores.
    // The binary signature part must be present even when Validate goes on to use the PKCS7 one.
    impl(const std::string& path, ChainValidator chainValidator)
        : m_archive(path), m_chainValidator(std::move(chainValidator)) {
        ReadContentTypes();
        ReadManifest();
        ReadProperties();
        if (!m_archive.HasFile(kBinSignaturePart)) ThrowPartMissing(kBinSignaturePart, "impl", __LINE__);
        if (!Validate()) ThrowOpc("Container validation failed", "impl", __LINE__);
    }

    // A file that sits in the archive but is not listed in the manifest is reported as missing,
    // because no signed digest vouches for it.
    Bytes ReadListedPart(const std::string& name) const {
        // Read under the name as the manifest writes it, which may differ in case from the one asked for.
        const auto& [listedName, digest] = m_manifest.Find(name, "GetPartBytes");
        Bytes bytes = m_archive.GetFileDataCheckedByCaller(listedName);
        // The archive may have changed since it was validated: a part is only served as it was signed.
        if (Digest(bytes) != digest) {
            SVC_TRACE(TraceLevel::Error, 'E', "Hash evaluation failed for '%s'.", listedName);
            ThrowOpc("Container validation failed", "GetPartBytes", __LINE__);
        }
        return bytes;
    }

    // Takes the names below the section and keeps either the direct parts or the first folder of
    // deeper ones. With "a/x" and "a/b/y" listed, section "a" gives "x" for Parts and "b" for
    // Sections. Results follow the digest map's iteration order.
    std::vector<std::string> FilterEntryNames(const std::string& section, EntryType type) const {
        const std::string prefix = (section.empty() || section.back() == '/') ? section : section + "/";
        std::vector<std::string> result;
        std::unordered_set<std::string> seen;
        for (const auto& entry : m_manifest.m_digests) {
            const std::string& name = entry.first;
            // A name must be longer than the prefix, so the rest is never empty.
            if (name.size() <= prefix.size() || !StartsWithIgnoringAsciiCase(name, prefix)) continue;
            const std::string rest = name.substr(prefix.size());
            const size_t slash = rest.find('/');
            std::string value;
            if (type == Parts && slash == std::string::npos)
                value = rest;
            else if (type == Sections && slash != std::string::npos)
                value = rest.substr(0, slash);
            else
                continue;
            // Several parts can share a sub-section, such as "a/b/y" and "a/b/z", yet "b" is
            // returned once.
            if (seen.insert(value).second) result.push_back(std::move(value));
        }
        return result;
    }

    const CSignatureManifest& Manifest() const { return m_manifest; }

private:
    // SHA-256; one digest object serves every part (it starts over after each result).
    Bytes Digest(const Bytes& data) const {
        if (!m_sha256) m_sha256 = crypto::HashAlgorithm::Create(crypto::SHA256);
        m_sha256->Update(data.data(), data.size());
        return m_sha256->Finalize();
    }

    // checked: false for the parts the signature covers (a CRC-32 would add nothing to it).
    Bytes ReadStructuralPart(const char* name, bool checked = true) const {
        if (!m_archive.HasFile(name)) ThrowPartMissing(name, "ReadStructuralPart", __LINE__);
        return checked ? m_archive.GetFileData(name) : m_archive.GetFileDataCheckedByCaller(name);
    }

    // No result is looked at here, so the check can refuse the container only by throwing.
    void ReadContentTypes() { documents::CheckContentTypes(ReadStructuralPart(kContentTypesPart)); }

    void ReadManifest() {
        // The bytes parsed are the bytes whose signature is checked: nothing read later can differ.
        m_manifestBytes = ReadStructuralPart(kManifestPart, false);
        documents::CManifest manifest = documents::ReadManifest(m_manifestBytes);
        m_manifest.m_chain = std::move(manifest.chain);
        m_manifest.m_digests = std::move(manifest.digests);
    }

    void ReadProperties() {
        documents::CProperties properties = documents::ReadProperties(ReadStructuralPart(kPropertiesPart));
        m_createdOn = properties.createdOn;
        m_version = std::move(properties.version);
    }

    // Goes from the cheapest proof to the widest. The digests come from the manifest, so they mean
    // something only once its signature holds, and the signature only once the chain is accepted.
    bool Validate() const {
        const auto& chain = m_manifest.m_chain;
        // Must come first, since both signature checks take the front certificate of the chain
        // without looking whether there is one.
        if (chain.empty()) {
            SVC_TRACE(TraceLevel::Error, 'E', "Cannot validate container. Missing certificate chain.");
            return false;
        }
        if (!crypto::CCertificateChain::Validate(chain)) {
            SVC_TRACE(TraceLevel::Error, 'E', "Included signature certificate chain is invalid.");
            return false;
        }
        // The caller's validator has the last word on the chain, after the general check has
        // passed.
        if (!m_chainValidator(chain)) return false;
        // The PKCS7 signature takes precedence when its part exists; the binary one is then not
        // evaluated.
        const bool signatureValid = m_archive.HasFile(kPkcs7SignaturePart) ? ValidatePkcs7Signature(kPkcs7SignaturePart)
                                                                           : ValidateBinSignature(kBinSignaturePart);
        if (!signatureValid) {
            SVC_TRACE(TraceLevel::Error, 'E', "Container manifest signature validation failed.");
            return false;
        }
        // Reads the listed parts one after another, so opening costs a full read of them. Files
        // that are not listed are not looked at, and ReadListedPart cannot reach them.
        for (const auto& [name, digest] : m_manifest.m_digests) {
            if (Digest(m_archive.GetFileDataCheckedByCaller(name)) != digest) {
                SVC_TRACE(TraceLevel::Error, 'E', "Hash evaluation failed for '%s'.", name);
                return false;
            }
        }
        return true;
    }

    // The signed content is the SHA-256 digest of the manifest, not the manifest itself, hence the
    // comparison with a fresh digest at the end.
    bool ValidatePkcs7Signature(const char* name) const {
        const Bytes message = m_archive.GetFileDataCheckedByCaller(name);
        const crypto::CSignedCms cms = crypto::CSignedCms::DecodeAndVerify(message.data(), message.size());
        if (cms.signers.empty()) {
            SVC_TRACE(TraceLevel::Error, 'E', "No signers found in PKCS7 signature.");
            return false;
        }
        const crypto::CCertificate& signer = cms.signers.front();
        SVC_TRACE(TraceLevel::Info, 'I', "Verifying container with signing certificate '%s'.", signer.GetSubjectName());
        // Ties the message to the chain that was just validated; without this, a well-formed
        // message signed with some other certificate would be accepted.
        if (m_manifest.m_chain.front().GetThumbprint() != signer.GetThumbprint()) return false;
        return Digest(m_manifestBytes) == cms.content;
    }

    // Here the signature is checked over the whole manifest bytes, with the first certificate of
    // the chain as the signer.
    bool ValidateBinSignature(const char* name) const {
        const Bytes signature = m_archive.GetFileDataCheckedByCaller(name);
        const crypto::CCertificate& signer = m_manifest.m_chain.front();
        SVC_TRACE(TraceLevel::Info, 'I', "Verifying container with signing certificate '%s'.", signer.GetSubjectName());
        if (!signer.VerifySignature(m_manifestBytes, signature, crypto::SHA256)) {
            SVC_TRACE(TraceLevel::Error, 'E', "Container manifest signature failed.");
            return false;
        }
        return true;
    }

    CZipArchive m_archive;
    ChainValidator m_chainValidator;
    CSignatureManifest m_manifest;
    CUtcDateTime m_createdOn = CUtcDateTime::MinValue();
    std::string m_version;
    // Kept exactly as read, because the signature covers these bytes and not the parsed values.
    Bytes m_manifestBytes;
    mutable std::unique_ptr<crypto::HashAlgorithm> m_sha256;
};

CSignedVersionedContainer::CSignedVersionedContainer(const std::string& path, ChainValidator chainValidator)
    : m_impl(std::make_unique<impl>(path, std::move(chainValidator))) {}

// Defined here because destroying the unique_ptr needs the complete impl type.
CSignedVersionedContainer::~CSignedVersionedContainer() = default;

namespace {
void RequireNotEmpty(const std::string& value, const char* parameter, const char* function, int line) {
    if (value.empty()) throw CArgumentException(parameter, "", function, __FILE__, line);
}
}  // namespace

// "/" passes the empty check, is cut to an empty name and is then looked up like any other.
std::vector<uint8_t> CSignedVersionedContainer::GetPartBytes(const std::string& partPath) const {
    RequireNotEmpty(partPath, "partPath", __func__, __LINE__);
    return m_impl->ReadListedPart(NormalizePartPath(partPath));
}

// The reference points into the manifest owned by this container and must not be used after the
// container is gone. Nothing is read or hashed again.
const std::vector<uint8_t>& CSignedVersionedContainer::GetPartHash(const std::string& partPath) const {
    RequireNotEmpty(partPath, "partPath", __func__, __LINE__);
    return m_impl->Manifest().Find(NormalizePartPath(partPath), __func__).second;
}

// Only the part name is required; an empty section addresses a top-level part.
std::vector<uint8_t> CSignedVersionedContainer::GetSectionPartBytes(const std::string& section,
                                                                    const std::string& partName) const {
    RequireNotEmpty(partName, "partName", __func__, __LINE__);
    return m_impl->ReadListedPart(JoinSectionAndPart(section, partName));
}

std::vector<std::string> CSignedVersionedContainer::GetSectionPartNames(const std::string& section) const {
    return m_impl->FilterEntryNames(section, Parts);
}

std::vector<std::string> CSignedVersionedContainer::GetSectionNames(const std::string& section) const {
    return m_impl->FilterEntryNames(section, Sections);
}

// Answers from the manifest, so a file present in the archive but unlisted gives false, in line
// with what GetPartBytes would serve.
bool CSignedVersionedContainer::PartExists(const std::string& partPath) const {
    RequireNotEmpty(partPath, "partPath", __func__, __LINE__);
    return m_impl->Manifest().Lists(NormalizePartPath(partPath));
}

}  // namespace pk::packaging
