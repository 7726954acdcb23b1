#pragma once
// The entries of a signed versioned container: the parts, their content types, the signed manifest of
// their SHA-256 digests with the signer's chain, the properties and the signature(s).

#include <map>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/PackageFormat.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/ZipWriter.h"

namespace bxpackage {

struct SvcOptions {
    std::string createdOn;  // empty: now, in UTC
    std::string version = "1.0.0.0";
    bool cms = false;  // also write the CMS form of the signature, which readers prefer
};

// The names of the container's own parts.
namespace svcpart {
inline constexpr const char* kContentTypes = pk::packaging::format::svc::kContentTypesPart;
inline constexpr const char* kManifest = pk::packaging::format::svc::kManifestPart;
inline constexpr const char* kProperties = pk::packaging::format::svc::kPropertiesPart;
inline constexpr const char* kBinSignature = pk::packaging::format::svc::kBinSignaturePart;
inline constexpr const char* kCmsSignature = pk::packaging::format::svc::kPkcs7SignaturePart;
}  // namespace svcpart

// Part names as given (relative paths with "/"); payload entries come first, in the map's order.
std::vector<ZipEntry> BuildSvcEntries(const std::map<std::string, Bytes>& parts, const SigningIdentity& identity,
                                      const SvcOptions& options);

// The manifest text for these parts and chain (what BuildSvcEntries signs).
std::string BuildSvcManifest(const std::map<std::string, Bytes>& parts, const std::vector<Bytes>& chainDer);

}  // namespace bxpackage
