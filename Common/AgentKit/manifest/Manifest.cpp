/*
 * Reads the XML bytes of a manifest into a CManifest in one forward pass. Create checks the
 * document element and its timestamp, moves to the first child element and hands "files" and
 * "packages" to ReadCollection, which calls ReadItem for each item. They all share one reader, and
 * each helper leaves it on the last node it used, so the caller's next Read moves on without
 * losing a sibling. Failures are thrown, so a partly read manifest never gets out.
 */
#include "Common/AgentKit/manifest/Manifest.h"

#include <cstring>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::manifest {

namespace {

// The position of a text is its FileType value, so the order must follow the enum: "Dmg" stands at
// 9, as FileType::Dmg does. Position 0 is null because Unknown has no text.
constexpr const char* kFileTypeTexts[] = {
    nullptr, "Binary", "CompressedXml", "TarDeb",       "TarRpm", "WindowsInstaller", "VersionedContainer",
    "Cab",   "Zip",    "Dmg",           "SignedPackage"};

// The line comes in as a parameter because __LINE__ written here would give this line and not the
// place of the failure.
[[noreturn]] void Fail(const char* message, const char* function, int line) {
    throw pk::CInvalidOperationException(message, function, __FILE__, line);
}

bool IsElement(pk::CXmlReader& reader, const char* name) {
    return reader.GetNodeType() == pk::XmlNodeType::Element && std::strcmp(reader.GetLocalName(), name) == 0;
}

bool IsEndElement(pk::CXmlReader& reader, const std::string& name) {
    return reader.GetNodeType() == pk::XmlNodeType::EndElement && name == reader.GetLocalName();
}

// The conversion takes "-1" modulo 2^64; a negative size is refused as out of range instead.
uint64_t ParseSize(const char* text) {
    // The whole text is searched, so a minus behind a leading blank, as in " -5", is caught too.
    if (std::strchr(text, '-'))
        throw pk::CArgumentOutOfRangeException("source", text, "Conversion out of range for uint64_t", "ToUInt64",
                                               __FILE__, __LINE__);
    return pk::CConvert::ToUInt64(text, 10);
}

// The reader must stand on the start tag of a "file" or "package". On return it stands on the
// matching end tag, or still on the element itself when that is empty.
CManifestItem ReadItem(pk::CXmlReader& reader, ItemType itemType) {
    if (reader.GetNodeType() != pk::XmlNodeType::Element ||
        (std::strcmp(reader.GetLocalName(), "file") != 0 && std::strcmp(reader.GetLocalName(), "package") != 0))
        Fail("Unexpected element", "ReadItem", __LINE__);
    std::string key, name, version, packageRef;
    // Kept only when the attribute is absent; description="" replaces it with an empty text.
    std::string description = "Description not available";
    FileType fileType = FileType::Unknown;
    pk::CUtcDateTime dateTime = pk::CUtcDateTime::MinValue();
    uint64_t size = 0;
    pk::CUrl downloadUri;
    // Attributes may come in any order. Names not listed here are passed over, and a field whose
    // attribute is missing keeps the default set above.
    for (const pk::CXmlAttribute& attribute : pk::CXmlAttributeRange(reader)) {
        const char* value = attribute.GetValue();
        if (attribute.IsNamed("key"))
            key = value;
        else if (attribute.IsNamed("name"))
            name = value;
        else if (attribute.IsNamed("description"))
            description = value;
        else if (attribute.IsNamed("version"))
            version = value;
        else if (attribute.IsNamed("dateTime"))
            dateTime = pk::CUtcDateTime::FromRoundTripString(value);
        else if (attribute.IsNamed("size"))
            size = ParseSize(value);
        else if (attribute.IsNamed("type"))
            fileType = FileTypeExt::Parse(value);
        else if (attribute.IsNamed("downloadUri"))
            downloadUri = pk::CUrl(value);
        else if (attribute.IsNamed("packageRef"))
            packageRef = value;
    }
    // The loop moved the reader over the attributes; the name and the emptiness asked for next
    // must be those of the element.
    reader.MoveToElement();
    // A copy, because the reader moves on in the loop below while the end tag is still to be
    // matched against this name.
    const std::string itemName = reader.GetLocalName();
    std::vector<CManifestItemDigest> digests;
    if (!reader.IsEmptyElement()) {
        for (;;) {
            if (reader.Read() == pk::XmlNodeType::None)
                Fail("Manifest ReadItem Invalid document format", "ReadItem", __LINE__);
            if (IsEndElement(reader, itemName)) break;
            // Depth is not checked, so a digest wrapped in another element of the item counts as
            // well. Both its attributes are required.
            if (IsElement(reader, "digest")) {
                std::string algorithm = reader.GetAttributeAs<std::string>("algorithm");
                std::vector<uint8_t> bytes =
                    pk::CConvert::FromBase64String(reader.GetAttributeAs<std::string>("value"));
                reader.MoveToElement();
                digests.emplace_back(std::move(algorithm), std::move(bytes));
            }
        }
    }
    // Only a file takes the package reference: without the attribute it holds an empty string. For
    // a package the attribute is read but dropped, and the optional stays without a value.
    if (itemType == ItemType::File)
        return CManifestItem(std::move(key), std::move(name), itemType, fileType, std::move(version), dateTime, size,
                             std::move(downloadUri), std::move(digests), std::move(packageRef), std::move(description));
    return CManifestItem(std::move(key), std::move(name), itemType, fileType, std::move(version), dateTime, size,
                         std::move(downloadUri), std::move(digests), std::move(description));
}

// Appends to the caller's vector, so several collections of both kinds end up in one list in
// document order. The reader must stand on the collection's start tag and is left on its end tag.
void ReadCollection(pk::CXmlReader& reader, ItemType itemType, std::vector<CManifestItem>& items) {
    // <files/> adds nothing and has no end tag to read up to.
    if (reader.IsEmptyElement()) return;
    const char* collection = itemType == ItemType::File ? "files" : "packages";
    const char* item = itemType == ItemType::File ? "file" : "package";
    if (!IsElement(reader, collection)) Fail("Unexpected element", "ReadCollection", __LINE__);
    for (;;) {
        if (reader.Read() == pk::XmlNodeType::None)
            Fail("Manifest Read Collection Invalid document format", "ReadCollection", __LINE__);
        if (IsEndElement(reader, collection)) return;
        // Items are found at any depth inside the collection, but only of its own kind: a
        // "package" within "files" is not added.
        if (IsElement(reader, item)) items.push_back(ReadItem(reader, itemType));
    }
}

}  // namespace

FileType FileTypeExt::Parse(const char* text) {
    if (!text) return FileType::Unknown;
    // Starts at 1 because strcmp must not be given the null at position 0.
    for (size_t value = 1; value < std::size(kFileTypeTexts); ++value)
        if (std::strcmp(text, kFileTypeTexts[value]) == 0) return FileType(value);
    return FileType::Unknown;
}

CManifestItem::CManifestItem(std::string key, std::string name, ItemType itemType, FileType fileType,
                             std::string version, pk::CUtcDateTime dateTime, uint64_t size, pk::CUrl downloadUri,
                             std::vector<CManifestItemDigest> digests, std::string packageRef, std::string description)
    : CManifestItem(std::move(key), std::move(name), itemType, fileType, std::move(version), dateTime, size,
                    std::move(downloadUri), std::move(digests), std::move(description)) {
    // A delegating constructor cannot initialize members itself, so the reference is set
    // afterwards; "this->" is needed because the parameter hides the member.
    this->packageRef = std::move(packageRef);
}

CManifestItem::CManifestItem(std::string key, std::string name, ItemType itemType, FileType fileType,
                             std::string version, pk::CUtcDateTime dateTime, uint64_t size, pk::CUrl downloadUri,
                             std::vector<CManifestItemDigest> digests, std::string description)
    : key(std::move(key)),
      name(std::move(name)),
      itemType(itemType),
      fileType(fileType),
      version(std::move(version)),
      dateTime(dateTime),
      size(size),
      downloadUri(std::move(downloadUri)),
      digests(std::move(digests)),
      description(std::move(description)) {}

CManifest CManifest::Create(const std::vector<uint8_t>& bytes) {
    pk::CXmlReader reader(bytes);
    if (reader.MoveToContent() == pk::XmlNodeType::None) Fail("Invalid manifest document", "Create", __LINE__);
    if (!IsElement(reader, "protectManifest") && !IsElement(reader, "manifest") &&
        !IsElement(reader, "partnerManifest"))
        Fail("Unexpected document element", "Create", __LINE__);
    // The timestamp is required: a document element without it is refused before any item is read.
    const pk::CUtcDateTime timestamp =
        reader.GetAttributeAs<pk::CUtcDateTime>("timestamp", pk::CXmlConvert::To<pk::CUtcDateTime>);
    reader.MoveToElement();
    const std::string rootName = reader.GetLocalName();
    // Taken relative to the document element, once the reader is back on it from the attribute, so
    // that only direct children match below.
    const int childDepth = reader.GetDepth() + 1;
    // The first element child of the document element.
    do {
        // A document element with no child element, whether empty or holding only text, never
        // meets the loop's condition and ends in this failure.
        if (reader.Read() == pk::XmlNodeType::None) Fail("Manifest Create Invalid document format", "Create", __LINE__);
    } while (reader.GetNodeType() != pk::XmlNodeType::Element || reader.GetDepth() != childDepth);

    std::vector<CManifestItem> items;
    // Each pass handles the node under the reader and only then reads the next, which is why the
    // first child had to be found beforehand. Unknown elements are skipped as a whole, so a
    // "files" inside one is not read. Skipping stops at the end tag because the Read at the bottom
    // makes the last step.
    for (;;) {
        if (IsElement(reader, "files"))
            ReadCollection(reader, ItemType::File, items);
        else if (IsElement(reader, "packages"))
            ReadCollection(reader, ItemType::Package, items);
        else if (reader.GetNodeType() == pk::XmlNodeType::Element)
            reader.Skip(pk::XmlReaderSkipType::ToEndElement);
        else if (IsEndElement(reader, rootName))
            break;
        // Running out of nodes before the end tag of the document element is a failure, not a
        // normal end.
        if (reader.Read() == pk::XmlNodeType::None) Fail("Manifest Create Invalid document format", "Create", __LINE__);
    }
    return CManifest(timestamp, std::move(items));
}

qvstd::optional<CManifestItem> CManifest::GetItem(const std::string& key) const {
    // Files and packages are searched together, so when both use one key the earlier in the
    // document wins.
    for (const auto& item : items)
        if (item.key == key) return item;
    return {};
}

}  // namespace ak::manifest
