/*
 * Assembles a versioned container as a list of zip entries: the payload first, then the content
 * types, the manifest, the properties and the signatures. The manifest ties the payload to the
 * signer, since it holds a digest for each part and the certificate chain, and the signatures are
 * made over it. Nothing is written to disk here.
 */
#include "tools/bxpackage/SvcWriter.h"

#include <ctime>

namespace bxpackage {
namespace {

using pk::packaging::format::kSha256Uri;
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string SvcContentTypeOf(const std::string& name) {
    const auto dot = name.rfind('.');
    // The extension runs from the last dot and is compared case-sensitively: "a.b.xml" gives
    // ".xml", while "A.XML" or a name without a dot falls through to the binary type.
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (extension == ".xml") return "text/xml";
    if (extension == ".json") return "application/json";
    return "application/octet-stream";
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    // The clock gives whole seconds, so the seven fraction digits are fixed zeros; the 28
    // characters fit the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.0000000Z", &utc);
    return text;
}

}  // namespace

std::string BuildSvcManifest(const std::map<std::string, Bytes>& parts, const std::vector<Bytes>& chainDer) {
    std::string xml = kXmlDeclaration;
    xml += "<signatureManifest hashAlogrithm=\"" + std::string(kSha256Uri) + "\">\n";
    // Entries come out in the map's name order, so the same parts and chain give the same manifest
    // bytes.
    for (const auto& [name, data] : parts)
        xml += "  <entry name=\"" + XmlEscape(name) + "\" hash=\"" + Base64(Sha256(data)) + "\"/>\n";
    for (const Bytes& der : chainDer) xml += "  <x509Cert>" + Base64(der) + "</x509Cert>\n";
    xml += "</signatureManifest>\n";
    return xml;
}

std::vector<ZipEntry> BuildSvcEntries(const std::map<std::string, Bytes>& parts, const SigningIdentity& identity,
                                      const SvcOptions& options) {
    std::vector<ZipEntry> entries;
    std::string contentTypes = std::string(kXmlDeclaration) + "<contentTypes>\n";
    for (const auto& [name, data] : parts) {
        entries.push_back({name, data});
        contentTypes += "  <entry name=\"" + XmlEscape(name) + "\" contentType=\"" + SvcContentTypeOf(name) + "\"/>\n";
    }
    contentTypes += "</contentTypes>\n";
    entries.push_back({svcpart::kContentTypes, ToBytes(contentTypes)});

    // Built once and used for both the stored entry and the signatures: a reader checks the stored
    // bytes, so they must be exactly the signed ones.
    const Bytes manifest = ToBytes(BuildSvcManifest(parts, identity.ChainDer()));
    entries.push_back({svcpart::kManifest, manifest});

    const std::string createdOn = options.createdOn.empty() ? UtcNow() : options.createdOn;
    entries.push_back({svcpart::kProperties,
                       ToBytes(std::string(kXmlDeclaration) + "<properties createdOn=\"" + XmlEscape(createdOn) +
                               "\" version=\"" + XmlEscape(options.version) + "\"/>\n")});

    entries.push_back({svcpart::kBinSignature, identity.Sign(manifest, "SHA256"), true});
    // The CMS form signs the manifest's digest, not the manifest itself.
    if (options.cms) entries.push_back({svcpart::kCmsSignature, identity.CmsSign(Sha256(manifest)), true});
    return entries;
}

}  // namespace bxpackage
