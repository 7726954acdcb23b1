/*
 * Supplies container tests with keys, certificates, signed archives, captured log lines and forged
 * bytes. One set of keys and certificates is generated on first use and shared by the whole
 * process; a chosen key and chain are written as PEM files, from which a container loads its
 * signing identity. The container signs its entries on construction and keeps them in memory, open
 * to edits, until they are written as an archive. Log lines go to one global list behind a mutex,
 * which all recorders share.
 */
#include "SvcTestSupport.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace svctest {

namespace {

// Throws instead of using a test assertion, so it also works in helpers that return a value.
// Pointers convert to bool, which makes null a failure.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// The key size is a variadic argument that OpenSSL reads as size_t, hence the cast; a plain int
// would have the wrong type.
Key NewKey() {
    // Small keys keep the tests fast; the format does not depend on the size.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    Check(key, "RSA key");
    return Key(key, EVP_PKEY_free);
}

// A null issuer and issuer key make the certificate self-signed. Validity is given in days from
// now and may be negative: -30 to -1 is a certificate that ran out yesterday.
Cert NewCert(const std::string& commonName, const Key& key, long serial, long notBeforeDays, long notAfterDays, bool ca,
             const Cert& issuer, const Key& issuerKey) {
    X509* cert = X509_new();
    Check(cert, "X509_new");
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * 86400L);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer.get()) : name);
    X509_set_pubkey(cert, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer.get() : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made here must be freed here.
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        Check(ext, "extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add(NID_key_usage, "critical,digitalSignature");
    }
    // "hash" is computed from the certificate's public key, so the key has to be set before this
    // point.
    add(NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's size, and 0 on failure.
    Check(X509_sign(cert, (issuerKey ? issuerKey : key).get(), EVP_sha256()) > 0, "X509_sign");
    return Cert(cert, X509_free);
}

std::string Pem(const Cert& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    // The text pointer leads into the BIO's own buffer, so it is copied before the BIO is freed.
    std::string pem(text, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string Pem(const Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and loads without a password.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    Check(out.good(), "write");
}

// Members are initialised in the order declared, so the keys must come before the certificates and
// the root before those it issues. The expired certificate shares the leaf's key, which leaves its
// dates as the relevant difference.
struct Pki {
    Key rootKey = NewKey();
    Key leafKey = NewKey();
    Key otherKey = NewKey();
    Cert root = NewCert("Test Root", rootKey, 1, -1, 365, true, nullptr, nullptr);
    Cert leaf = NewCert("Test Leaf", leafKey, 2, -1, 30, false, root, rootKey);
    Cert expired = NewCert("Expired Leaf", leafKey, 3, -30, -1, false, root, rootKey);
    Cert other = NewCert("Other Leaf", otherKey, 4, -1, 30, false, root, rootKey);

    static const Pki& Shared() {
        static const Pki pki;
        return pki;
    }
};

}  // namespace

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The kind's number is part of both file names, so identities of different kinds can share a
// folder. The signing certificate is written first and its issuer after it.
IdentityFiles WriteIdentity(const std::filesystem::path& folder, ChainKind kind) {
    const Pki& pki = Pki::Shared();
    const std::string tag = std::to_string(static_cast<int>(kind));
    IdentityFiles files{(folder / ("key" + tag + ".pem")).string(), (folder / ("chain" + tag + ".pem")).string()};
    switch (kind) {
        case ChainKind::LeafAndRoot:
            WriteText(files.key, Pem(pki.leafKey));
            WriteText(files.chain, Pem(pki.leaf) + Pem(pki.root));
            break;
        case ChainKind::LeafOnly:
            WriteText(files.key, Pem(pki.leafKey));
            WriteText(files.chain, Pem(pki.leaf));
            break;
        case ChainKind::ExpiredLeaf:
            WriteText(files.key, Pem(pki.leafKey));
            WriteText(files.chain, Pem(pki.expired) + Pem(pki.root));
            break;
        case ChainKind::OtherLeaf:
            WriteText(files.key, Pem(pki.otherKey));
            WriteText(files.chain, Pem(pki.other) + Pem(pki.root));
            break;
    }
    return files;
}

Container::Container(const std::filesystem::path& folder, std::map<std::string, Bytes> parts, bool cms, ChainKind kind)
    : m_folder(folder) {
    const IdentityFiles files = WriteIdentity(folder, kind);
    m_identity = std::make_unique<bxpackage::SigningIdentity>(files.key, files.chain);
    bxpackage::SvcOptions options;
    options.cms = cms;
    options.createdOn = "2026-01-31T12:00:00Z";
    m_entries = bxpackage::BuildSvcEntries(parts, *m_identity, options);
}

// Throws for an unknown name, so a misspelled one cannot silently add an entry. The reference
// points into the vector: do not keep it across Add or Remove.
Bytes& Container::Entry(const std::string& name) {
    for (ZipEntry& e : m_entries)
        if (e.name == name) return e.data;
    throw std::runtime_error("no entry " + name);
}

void Container::Remove(const std::string& name) {
    std::erase_if(m_entries, [&](const ZipEntry& e) { return e.name == name; });
}

// Leaves the manifest alone and does not look for an entry of the same name.
void Container::Add(const std::string& name, const Bytes& data, bool store) {
    m_entries.push_back({name, data, store});
}

// Renews just the signature entries that exist: RSA over the manifest's bytes, CMS over their
// SHA-256 digest. Digests of parts inside the manifest are taken as given.
void Container::ResignManifest(const std::string& manifest) {
    const Bytes bytes = ToBytes(manifest);
    Entry(bxpackage::svcpart::kManifest) = bytes;
    for (ZipEntry& e : m_entries) {
        if (e.name == bxpackage::svcpart::kBinSignature) e.data = m_identity->Sign(bytes, "SHA256");
        if (e.name == bxpackage::svcpart::kCmsSignature) e.data = m_identity->CmsSign(bxpackage::Sha256(bytes));
    }
}

std::string Container::Write() const {
    const std::string path = (m_folder / "container.svc").string();
    bxpackage::WriteZip(path, m_entries);
    return path;
}

namespace {
std::mutex g_linesMutex;
std::vector<std::string> g_lines;
}  // namespace

// The log is set up once per process. The list is emptied before the callback is installed, so no
// line meant for this recorder is lost.
TraceRecorder::TraceRecorder() {
    static const bool configured = [] {
        bxtest::useFixedLog(std::string("com.example.svctests"), 3, false);
        return true;
    }();
    (void)configured;
    {
        std::lock_guard lock(g_linesMutex);
        g_lines.clear();
    }
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            std::lock_guard lock(g_linesMutex);
            // Copies the message, since a string_view does not own its text.
            g_lines.emplace_back(message);
        });
}

// The callback belongs to the shared log, so the end of a nested recorder also affects the outer
// one.
TraceRecorder::~TraceRecorder() { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

std::vector<std::string> TraceRecorder::Lines() const {
    std::lock_guard lock(g_linesMutex);
    return g_lines;
}

// Compares line endings, so a prefix on the line does not matter. The size test comes first
// because the unsigned subtraction would otherwise wrap around.
bool TraceRecorder::Has(const std::string& text) const {
    for (const std::string& line : Lines())
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
}

// Overwrites the last four bytes of the replacement so that its CRC-32 equals the original's. Four
// bytes are 32 bits, enough to reach any register value.
Bytes WithSameCrc(const Bytes& original, Bytes replacement) {
    Check(replacement.size() == original.size() && original.size() >= 4, "same length, at least 4 bytes");
    uint32_t table[256];
    uint8_t topByteIndex[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
        // The top bytes of the 256 table entries are all different, so each slot is filled and a
        // register's top byte reveals which entry was used last.
        topByteIndex[c >> 24] = static_cast<uint8_t>(i);
    }
    const size_t head = replacement.size() - 4;
    // Walk back from the wanted register through four unknown bytes, then xor with the register before them.
    uint32_t wanted =
        static_cast<uint32_t>(crc32(0L, original.data(), static_cast<uInt>(original.size()))) ^ 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        // Undoes one step for a zero byte: the forward step is (c >> 8) ^ table[c & 0xFF].
        const uint8_t index = topByteIndex[wanted >> 24];
        wanted = ((wanted ^ table[index]) << 8) | index;
    }
    // zlib returns the register inverted; the xor restores it. With nothing before the last four
    // bytes this gives the starting value 0xFFFFFFFF.
    const uint32_t before = static_cast<uint32_t>(crc32(0L, replacement.data(), static_cast<uInt>(head))) ^ 0xFFFFFFFFu;
    const uint32_t patch = wanted ^ before;
    // The low byte enters the register first: 0x11223344 is written as 44 33 22 11.
    for (int k = 0; k < 4; ++k) replacement[head + k] = static_cast<uint8_t>(patch >> (8 * k));
    Check(crc32(0L, replacement.data(), static_cast<uInt>(replacement.size())) ==
              crc32(0L, original.data(), static_cast<uInt>(original.size())),
          "CRC forge");
    return replacement;
}

// Equal lengths keep the archive's offsets valid. The first match is patched, and the bytes must
// be stored uncompressed to be found.
void PatchFileInPlace(const std::string& path, const Bytes& from, const Bytes& to) {
    Check(from.size() == to.size(), "same length");
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const Bytes content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = std::search(content.begin(), content.end(), from.begin(), from.end());
    Check(at != content.end(), "bytes to patch not found");
    file.clear();
    // A file stream has one position for reading and writing, so it must be moved back from the
    // end.
    file.seekp(at - content.begin());
    file.write(reinterpret_cast<const char*>(to.data()), static_cast<std::streamsize>(to.size()));
    // Flushing first lets the check below see a failed write, and a reader that already has the
    // file open sees the new bytes.
    file.flush();
    Check(file.good(), "patch");
}

}  // namespace svctest
