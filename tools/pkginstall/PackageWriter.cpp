/*
 * Collects folder trees into components and turns components into package parts, either all in
 * memory (packageParts) or streamed into a signed archive (writePackage). A payload's bytes are
 * tied to its Bom entry by the entry's index, so the order of `bom` must not change once sources
 * or contents are filled in. Both routes complete missing digests and sizes in a copy of the Bom
 * while handling the payloads, and write the Bom's text after them. The caller's components stay
 * unchanged.
 */
#include "tools/pkginstall/PackageWriter.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tools/bxpackage/OpcWriter.h"
#include "tools/bxpackage/ZipWriter.h"

namespace pkginstall {

namespace fs = std::filesystem;

namespace {

// The whole file in one read (a byte-wise stream read costs minutes for a sanitizer build's agent).
bxpackage::Bytes readWhole(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    // The size is taken once and exactly that many bytes are asked for, so a file that has become
    // shorter by the time it is read ends in an exception.
    bxpackage::Bytes bytes(fs::file_size(path));
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// High half first, with two digits for each byte: 0x0a becomes "0a". The 32 bytes of a SHA-256
// digest give the 64 lower-case digits that isDigest demands.
std::string hex(const bxpackage::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

}  // namespace

void addFolderTree(Component& component, const fs::path& root, const std::string& under) {
    // All paths are gathered before any entry is made, because a directory iterator promises no
    // order and parseBom needs a folder listed before its contents.
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path().lexically_relative(root));
    // Byte order of the whole path puts a folder before what it holds ("a" < "a/b").
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    // A folder's contents need not follow it directly: "a-b" sorts between "a" and "a/b", since
    // "-" comes before "/". That is fine for parseBom, which asks just that the parent came
    // earlier.
    for (const auto& relative : paths) {
        const fs::path path = root / relative;
        struct stat info {};
        // lstat describes a link itself; stat would follow it and record the target's kind, mode
        // and size instead.
        if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read " + path.string());
        BomEntry entry;
        entry.path = under.empty() ? relative.string() : under + "/" + relative.string();
        // Drops the file type bits and keeps the permissions with the set-ID and sticky bits, the
        // range parseMode takes.
        entry.mode = info.st_mode & 07777;
        if (S_ISDIR(info.st_mode)) {
            entry.kind = EntryKind::folder;
        } else if (S_ISLNK(info.st_mode)) {
            entry.kind = EntryKind::link;
            entry.mode = 0;
            entry.linkTarget = fs::read_symlink(path).string();
        } else if (S_ISREG(info.st_mode)) {
            entry.kind = EntryKind::file;
            entry.size = static_cast<uint64_t>(info.st_size);
            // The current size of `bom` is the index this entry gets when it is pushed below. That
            // keeps the keys right when a tree is added to a component that already has entries.
            // The digest stays empty until the package is written.
            component.sources[component.bom.size()] = path;
        } else {
            throw std::runtime_error(path.string() + " is not a folder, file or link");
        }
        component.bom.push_back(std::move(entry));
    }
}

Component componentFromFolder(const fs::path& root, PackageInfo info) {
    Component component{std::move(info), {}, {}, {}, {}};
    addFolderTree(component, root, "");
    return component;
}

// Holds every payload in memory, unlike writePackage, and returns the parts unsigned. If two
// components share an identifier, the later one's parts replace those of the same name.
std::map<std::string, bxpackage::Bytes> packageParts(const std::vector<Component>& components) {
    std::map<std::string, bxpackage::Bytes> parts;
    std::vector<std::string> ids;
    for (const auto& c : components) ids.push_back(c.info.identifier);
    parts[kDistributionPart] = bxpackage::ToBytes(formatDistribution(ids));
    for (const auto& c : components) {
        const std::string& id = c.info.identifier;
        std::vector<BomEntry> bom = c.bom;
        for (size_t index = 0; index < bom.size(); ++index) {
            if (bom[index].kind != EntryKind::file) continue;
            bxpackage::Bytes bytes;
            // Bytes given directly win over a source file. A file entry with neither is treated as
            // empty: it gets the digest of no bytes and no payload part.
            if (auto given = c.contents.find(index); given != c.contents.end())
                bytes = given->second;
            else if (auto source = c.sources.find(index); source != c.sources.end())
                bytes = readWhole(source->second);
            // A digest or size the caller set stays (tests write packages whose payload does not match).
            if (bom[index].sha256.empty()) bom[index].sha256 = hex(bxpackage::Sha256(bytes));
            // Zero means "not set" here, so a size of 0 cannot be kept for a payload that has
            // bytes.
            if (bom[index].size == 0) bom[index].size = bytes.size();
            // 70 MiB are cut into 32, 32 and 6 MiB, and an empty file gives no part. The number of
            // parts equals chunkCount of the size.
            for (uint64_t chunk = 0; chunk * kChunkSize < bytes.size(); ++chunk) {
                const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(chunk * kChunkSize);
                const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<uint64_t>(bytes.size(), (chunk + 1) * kChunkSize));
                parts[payloadPart(id, index, chunk)] = bxpackage::Bytes(begin, end);
            }
        }
        parts[componentPart(id, kPackageInfoPart)] = bxpackage::ToBytes(formatPackageInfo(c.info));
        // Has to follow the payload loop, which fills in the digests and sizes this text contains.
        parts[componentPart(id, kBomPart)] = bxpackage::ToBytes(formatBom(bom));
        for (const auto& [name, text] : c.scripts) parts[scriptPart(id, name)] = bxpackage::ToBytes(text);
    }
    return parts;
}

// Works in two passes over the components: the first fixes the sizes and part names, the second
// reads, hashes and adds the bytes. Both must produce the same names, so a change to the parts in
// one pass needs the same change in the other.
void writePackage(const std::vector<Component>& components, const bxpackage::SigningIdentity& identity,
                  const fs::path& output) {
    // Every part's name first (the content types lead the archive), from each payload's size.
    struct Payload {
        size_t index;
        uint64_t size;
        // These pointers lead into the maps of `components`, which is const here and outlives the
        // list. When both are null the size is 0, so neither is followed.
        const fs::path* source;           // or
        const bxpackage::Bytes* content;  // bytes given
    };
    std::vector<std::vector<Payload>> payloads(components.size());
    std::vector<std::string> ids;
    std::vector<std::string> names{kDistributionPart};
    for (size_t c = 0; c < components.size(); ++c) {
        const Component& component = components[c];
        const std::string& id = component.info.identifier;
        ids.push_back(id);
        for (size_t index = 0; index < component.bom.size(); ++index) {
            if (component.bom[index].kind != EntryKind::file) continue;
            Payload payload{index, 0, nullptr, nullptr};
            if (auto given = component.contents.find(index); given != component.contents.end()) {
                payload.content = &given->second;
                payload.size = given->second.size();
            } else if (auto source = component.sources.find(index); source != component.sources.end()) {
                payload.source = &source->second;
                payload.size = fs::file_size(source->second);
            }
            // The same loop condition as in the second pass, run on the same stored size, so the
            // names listed here are the ones added later.
            for (uint64_t chunk = 0; chunk * kChunkSize < payload.size; ++chunk)
                names.push_back(payloadPart(id, index, chunk));
            payloads[c].push_back(payload);
        }
        names.push_back(componentPart(id, kPackageInfoPart));
        names.push_back(componentPart(id, kBomPart));
        for (const auto& [name, text] : component.scripts) names.push_back(scriptPart(id, name));
    }
    bxpackage::OpcStreamWriter writer(output.string(), identity, names);
    // The last argument is false for texts and true for payload chunks, which are stored without
    // compression.
    const auto addText = [&](const std::string& name, const std::string& text) {
        writer.addPart(name, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
    };
    addText(kDistributionPart, formatDistribution(ids));

    // Payloads go chunk by chunk through one buffer, each file's digest taken on the way for its Bom line.
    // Payload parts are stored: the package travels inside a compressed disk image, and deflating (then
    // inflating) a sanitizer build's whole agent cost most of making and installing its package.
    bxpackage::Bytes buffer;
    // One context serves all files; EVP_DigestInit_ex starts it afresh for each payload.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("no digest context");
    for (size_t c = 0; c < components.size(); ++c) {
        const Component& component = components[c];
        const std::string& id = component.info.identifier;
        std::vector<BomEntry> bom = component.bom;
        for (const Payload& payload : payloads[c]) {
            if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("digest failed");
            std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
            if (payload.source) {
                file.reset(std::fopen(payload.source->c_str(), "rb"));
                if (!file) throw std::runtime_error("cannot read " + payload.source->string());
            }
            for (uint64_t chunk = 0; chunk * kChunkSize < payload.size; ++chunk) {
                const uint64_t begin = chunk * kChunkSize;
                // The last chunk takes what is left: with 70 MiB, chunk 2 begins at 64 MiB and is
                // 6 MiB long. The loop condition keeps `begin` below the size, so the subtraction
                // cannot wrap.
                const size_t length = static_cast<size_t>(std::min<uint64_t>(payload.size - begin, kChunkSize));
                const uint8_t* bytes = nullptr;
                if (payload.content) {
                    bytes = payload.content->data() + begin;
                } else {
                    // Shrinking for a last chunk keeps the memory, so later files reuse it. The
                    // next read overwrites the bytes, so addPart must be finished with them when
                    // it returns.
                    buffer.resize(length);
                    if (std::fread(buffer.data(), 1, length, file.get()) != length)
                        throw std::runtime_error("cannot read " + payload.source->string() + " (did it change?)");
                    bytes = buffer.data();
                }
                // The digest runs over the file's chunks in order, giving the SHA-256 of the whole
                // file rather than one for each part.
                if (EVP_DigestUpdate(context.get(), bytes, length) != 1) throw std::runtime_error("digest failed");
                writer.addPart(payloadPart(id, payload.index, chunk), bytes, length, true);
            }
            // A file that grew while it was read would not match its Bom.
            if (file && std::fgetc(file.get()) != EOF)
                throw std::runtime_error("cannot read " + payload.source->string() + " (did it change?)");
            bxpackage::Bytes digest(EVP_MAX_MD_SIZE);
            unsigned int n = 0;
            if (EVP_DigestFinal_ex(context.get(), digest.data(), &n) != 1) throw std::runtime_error("digest failed");
            // The buffer has room for the longest digest OpenSSL makes. Without cutting it to the
            // 32 bytes written, hex would give more than 64 digits and parseBom would refuse the
            // line.
            digest.resize(n);
            // A digest or size the caller set stays (tests write packages whose payload does not match).
            BomEntry& entry = bom[payload.index];
            if (entry.sha256.empty()) entry.sha256 = hex(digest);
            if (entry.size == 0) entry.size = payload.size;
        }
        addText(componentPart(id, kPackageInfoPart), formatPackageInfo(component.info));
        // The Bom can be written only now, when the loop above has filled in its digests. Its name
        // was announced to the writer in the first pass.
        addText(componentPart(id, kBomPart), formatBom(bom));
        for (const auto& [name, text] : component.scripts) addText(scriptPart(id, name), text);
    }
    // Reached only when no step above threw, so a failed read or digest leaves the package
    // uncommitted.
    writer.commit();
}

}  // namespace pkginstall
