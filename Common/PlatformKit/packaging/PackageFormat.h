#pragma once
// The fixed names of both package formats, for their readers and for the tool that writes them.

namespace pk::packaging::format {

inline constexpr char kSha256Uri[] = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr char kSha1Uri[] = "http://www.w3.org/2000/09/xmldsig#sha1";

// OPC packages and the parts of their signature scheme.
namespace opc {
inline constexpr char kPackageRelationshipsPart[] = "_rels/.rels";
inline constexpr char kContentTypesPart[] = "[Content_Types].xml";
inline constexpr char kCorePropertiesType[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr char kOriginType[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
inline constexpr char kSignatureType[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature";
inline constexpr char kManifestPart[] = "package/services/digital-signature/bin-signature/QVSignatureManifest.xml";
inline constexpr char kExtendedSignaturePart[] =
    "package/services/digital-signature/bin-signature/QVExtendedSignature.bin";
}  // namespace opc

// Signed versioned containers.
namespace svc {
inline constexpr char kContentTypesPart[] = "package/contentTypes.xml";
inline constexpr char kManifestPart[] = "package/signature/manifest.xml";
inline constexpr char kPropertiesPart[] = "package/properties.xml";
inline constexpr char kBinSignaturePart[] = "package/signature/signature.bin";
inline constexpr char kPkcs7SignaturePart[] = "package/signature/signature.p7s";
}  // namespace svc

}  // namespace pk::packaging::format
