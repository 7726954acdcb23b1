/*
 * Signs files in place and makes the key and certificates for development signing. signFile reads
 * the key and chain, then looks for a disk image trailer: an image goes to signImage, any other
 * file gets its signature and a footer appended. Both ways copy the covered bytes into an
 * AtomicFile while hashing them, put the digest, identifier and covered length in a code
 * directory, and let cmsSign sign that text. The target is only read until commit replaces it, and
 * failures leave as std::runtime_error through fail. makeDevelopmentIdentity writes a leaf key and
 * a chain in the form signFile reads.
 */
#include "tools/codesign/CodeSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/Security/OpenSslPointers.h"

namespace codesign {

namespace fs = std::filesystem;
namespace cs = sec::codesignature;
namespace di = sec::diskimage;

namespace {

using namespace sec::openssl;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string errnoText() { return std::strerror(errno); }

// Closes the descriptor on every way out, including the exceptions fail throws. Copying is deleted
// because two owners would close the same number twice. A negative value from a failed open is
// kept, so the caller can test get(), and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The path serves only the error text; the bytes go wherever the file object writes them.
void writeAll(ns::AtomicFile& file, const unsigned char* p, size_t length, const std::string& path) {
    if (!file.write(p, length)) fail("cannot write " + path + ": " + errnoText());
}

KeyPtr readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) fail("cannot read the key " + path + ": " + errnoText());
    // With no callback given, OpenSSL asks for the passphrase itself if the key is encrypted. The
    // file is closed before the result is tested, so a failed read does not leak it.
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key) fail("no PEM private key in " + path);
    return key;
}

// Keeps the order of the file, which matters: cmsSign takes the first certificate as the signer's
// and identityComplete takes the second as the anchor. The result is never empty, so callers may
// use front() and [0] unchecked.
std::vector<X509Ptr> readChain(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) fail("cannot read the chain " + path + ": " + errnoText());
    std::vector<X509Ptr> chain;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) chain.emplace_back(cert);
    std::fclose(f);
    if (chain.empty()) fail("no PEM certificate in " + path);
    return chain;
}

std::string hexOf(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives "a7", so the text is twice as long as the input.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// Length of the image in front of a signature the file may already carry.
uint64_t imageLength(int fd, uint64_t fileSize) {
    unsigned char footer[cs::kFooterSize];
    // The size is tested first because the offset is an unsigned subtraction that would wrap for a
    // file shorter than a footer. Such a file is all image.
    if (fileSize < cs::kFooterSize ||
        !cs::preadAll(fd, footer, sizeof(footer), static_cast<off_t>(fileSize - cs::kFooterSize)))
        return fileSize;
    auto parsed = cs::parseFooter(footer);
    // Trailing bytes count as a signature only if the footer parses and its length is nonzero,
    // within the limit and no longer than what precedes the footer. The last test also keeps the
    // subtraction below from wrapping. Otherwise the whole file is the image, and a new signature
    // goes after it.
    if (!parsed || parsed->cmsLength == 0 || parsed->cmsLength > cs::kMaxCmsSize ||
        parsed->cmsLength > fileSize - cs::kFooterSize)
        return fileSize;
    return fileSize - cs::kFooterSize - parsed->cmsLength;
}

// Signs the content with the chain's first certificate and returns the DER form. CMS_BINARY keeps
// the bytes from being converted as text, and without the detached flag the content travels inside
// the signature, so the code directory needs no place of its own in the file.
std::vector<unsigned char> cmsSign(const std::string& content, EVP_PKEY* key, const std::vector<X509Ptr>& chain) {
    if (X509_check_private_key(chain.front().get(), key) != 1)
        fail("the key does not belong to the chain's first certificate");
    STACK_OF(X509)* extra = sk_X509_new_null();
    // The stack only borrows the certificates that follow the signer's; sk_X509_free then releases
    // the stack alone, and the chain vector still owns them.
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(extra, chain[i].get());
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(CMS_sign(chain.front().get(), key, extra, in.get(), CMS_BINARY));
    sk_X509_free(extra);
    if (!cms) fail("CMS signing failed");
    // Starting from a null pointer makes i2d_CMS_ContentInfo allocate the buffer, which is why it
    // is copied and released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) fail("cannot encode the signature");
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    // The same limit imageLength applies when reading: a larger signature would not be recognised
    // by the next signing and would be taken for part of the image.
    if (out.size() > cs::kMaxCmsSize) fail("the signature is too large (too many certificates?)");
    return out;
}

// Copies the file's first `length` bytes to `out`, adding them to the digest.
void copyHashed(int in, uint64_t length, ns::AtomicFile& out, EVP_MD_CTX* md, const std::string& path) {
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t done = 0; done < length;) {
        // The last round asks only for what is left: 2.5 MiB goes through the 1 MiB buffer as 1, 1
        // and 0.5 MiB. A length of 0 copies nothing.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        if (!cs::preadAll(in, buffer.data(), want, static_cast<off_t>(done))) fail("cannot read " + path);
        // One buffer feeds both the digest and the output, so the digest describes the bytes
        // written even if the source changes meanwhile.
        EVP_DigestUpdate(md, buffer.data(), want);
        writeAll(out, buffer.data(), want, out.temporaryPath().string());
        done += want;
    }
}

// Ends the digest, so all updates must come before it. SHA-256 gives 32 bytes, hence 64
// characters.
std::string finalHex(EVP_MD_CTX* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(md, digest, &digestLength);
    return hexOf(digest, digestLength);
}

// A disk image keeps its trailer last: the signature goes before it and the trailer names it. The code
// directory covers the rest of the file, the trailer's signature fields read as zero.
void signImage(int in, const std::string& path, mode_t mode, uint64_t fileLength, di::Trailer trailer,
               const std::string& identifier, EVP_PKEY* key, const std::vector<X509Ptr>& chain) {
    // Where the trailer starts. The caller has found a trailer, so the file is at least that long.
    const uint64_t end = fileLength - di::kTrailerSize;
    // An earlier signature is dropped only if it ends exactly where the trailer starts. With the
    // trailer at 10000 and a signature of 1500 bytes at 8500, body is 8500; with any other offset
    // body stays 10000 and nothing is cut. The length is compared with end first so that the
    // subtraction cannot wrap.
    const bool signedBefore = trailer.signatureLength != 0 && trailer.signatureLength <= end &&
                              trailer.signatureOffset == end - trailer.signatureLength;
    const uint64_t body = signedBefore ? trailer.signatureOffset : end;
    // The ranges are checked against the size without a signature, so a data fork or property list
    // reaching into the old signature is refused. This comes before the output is created and
    // before anything is cut off.
    if (!di::checkRanges({trailer.dataForkOffset,
                          trailer.dataForkLength,
                          {},
                          trailer.propertyListOffset,
                          trailer.propertyListLength,
                          0,
                          0},
                         body + di::kTrailerSize)
             .empty())
        fail(path + " is a disk image whose data fork or property list lies outside it");
    auto out = ns::AtomicFile::create(path, mode & 07777);
    if (!out) fail("cannot create a file beside " + path + ": " + errnoText());
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
    copyHashed(in, body, *out, md.get(), path);
    // The signature's place and length cannot be part of what it signs, as the length is known
    // only afterwards. Both are set to zero for the digest, which also clears the values of an
    // earlier signature.
    trailer.signatureOffset = 0;
    trailer.signatureLength = 0;
    const di::TrailerBytes covered = di::formatTrailer(trailer);
    EVP_DigestUpdate(md.get(), covered.data(), covered.size());
    // The covered length is the body plus the trailer, although in the finished file the signature
    // lies between the two.
    const std::string directory = cs::formatCodeDirectory({identifier, body + di::kTrailerSize, finalHex(md.get())});
    const std::vector<unsigned char> cms = cmsSign(directory, key, chain);
    writeAll(*out, cms.data(), cms.size(), out->temporaryPath().string());
    // The signature was written right after the body, so its offset is the body's length. The
    // trailer is formatted a second time with the real values and differs from the hashed one only
    // in these two fields.
    trailer.signatureOffset = body;
    trailer.signatureLength = cms.size();
    const di::TrailerBytes written = di::formatTrailer(trailer);
    writeAll(*out, written.data(), written.size(), out->temporaryPath().string());
    if (!out->commit()) fail("cannot replace " + path + ": " + errnoText());
}

}  // namespace

void signFile(const std::string& path, const std::string& identifier, const std::string& keyPath,
              const std::string& chainPath) {
    if (!cs::isValidIdentifier(identifier))
        fail("invalid identifier \"" + identifier + "\": 1 to 255 of letters, digits, '.', '_' and '-'");
    // Key and chain are read before the target is opened, so a bad key file fails without any work
    // on the program.
    KeyPtr key = readKey(keyPath);
    std::vector<X509Ptr> chain = readChain(chainPath);

    // O_NOFOLLOW makes the open fail if the path itself is a symbolic link; otherwise the link's
    // target would be read and the rename would replace the link.
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) fail("cannot open " + path + ": " + errnoText());
    struct stat st {};
    // Asks the open descriptor rather than the path, so the type, the mode and the bytes read
    // later belong to one file.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(path + " is not a regular file");
    uint64_t fileLength = 0;
    const auto trailerBytes = di::readTrailer(in.get(), fileLength);
    // Images must be told apart before the general case, which would append after the trailer, and
    // the trailer has to stay last.
    if (const auto trailer = trailerBytes ? di::parseTrailer(trailerBytes->data()) : std::nullopt) {
        signImage(in.get(), path, st.st_mode, fileLength, *trailer, identifier, key.get(), chain);
        return;
    }
    const uint64_t image = imageLength(in.get(), static_cast<uint64_t>(st.st_size));

    // Private from its first byte and renamed over the program; the signed file keeps the program's mode.
    auto out = ns::AtomicFile::create(path, st.st_mode & 07777);
    if (!out) fail("cannot create a file beside " + path + ": " + errnoText());
    const std::string tempPath = out->temporaryPath().string();
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t done = 0; done < image;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), image - done));
        if (!cs::preadAll(in.get(), buffer.data(), want, static_cast<off_t>(done))) fail("cannot read " + path);
        EVP_DigestUpdate(md.get(), buffer.data(), want);
        writeAll(*out, buffer.data(), want, tempPath);
        done += want;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(md.get(), digest, &digestLength);
    // Only the image is covered: an old signature was left out by imageLength, and the new one
    // with its footer follows the covered bytes.
    const std::string directory = cs::formatCodeDirectory({identifier, image, hexOf(digest, digestLength)});
    const std::vector<unsigned char> cms = cmsSign(directory, key.get(), chain);
    writeAll(*out, cms.data(), cms.size(), tempPath);
    unsigned char footer[cs::kFooterSize];
    // The footer holds the signature's length, so that imageLength can work back from the end.
    // With an image of 5000 bytes and a signature of 1500 the footer starts at 6500; signing again
    // subtracts the footer and 1500 and finds 5000.
    cs::writeFooter(static_cast<uint32_t>(cms.size()), footer);
    writeAll(*out, footer, sizeof(footer), tempPath);
    if (!out->commit()) fail("cannot replace " + path + ": " + errnoText());
}

// ---- development identity ----

IdentityPaths identityPaths(const std::string& folder) {
    return {folder + "/anchors", folder + "/signing-chain.pem", folder + "/signing-key.pem"};
}

namespace {

void addName(X509_NAME* name, const char* field, const std::string& value) {
    // The first -1 takes the length from the terminating null; the second appends, so the entries
    // stand in the order of the calls.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
}

// The context gives OpenSSL the issuer and the subject, since a value such as "hash" is computed
// from the subject's public key. That key must be set before this is called. X509_add_ext adds a
// copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("cannot make a certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its own name becomes the issuer name and
// issuerKey has to be its own key. The team goes only into a leaf.
X509Ptr makeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, bool ca, const std::string& team) {
    X509Ptr cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    FILE* random = std::fopen("/dev/urandom", "r");
    if (!random || std::fread(serial, 1, sizeof(serial), random) != sizeof(serial)) fail("no random bytes");
    std::fclose(random);
    // Clears the sign bit, 0xf3 becoming 0x73, so the serial number is positive in DER without an
    // extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a clock slightly behind still accepts the new certificate. The
    // root lasts 3650 days and a leaf 1825, so the leaf expires first.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), (ca ? 3650L : 1825L) * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (ca) {
        addName(name, "O", "Brellix Development");
        addName(name, "CN", "Brellix Development Code Signing Root");
    } else {
        addName(name, "UID", team);
        addName(name, "O", "Brellix Development");
        addName(name, "OU", team);
        addName(name, "CN", "Brellix Development Code Signing (" + team + ")");
    }
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* issuerCert = issuer ? issuer : cert.get();
    addExtension(cert.get(), issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), issuerCert, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    if (!ca) addExtension(cert.get(), issuerCert, NID_ext_key_usage, "critical,codeSigning");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) fail("cannot sign a certificate");
    return cert;
}

// Written beside the target with the given mode and renamed over it.
void writePem(const std::string& path, mode_t mode, const std::function<bool(BIO*)>& write) {
    // The text is encoded in memory first, so a failed encoding creates no file. BIO_get_mem_data
    // returns a pointer into the BIO, which must live until the write is done.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) fail("cannot encode " + path);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    auto file = ns::AtomicFile::create(path, mode);
    if (!file) fail("cannot create a file beside " + path + ": " + errnoText());
    writeAll(*file, reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(length), path);
    if (!file->commit()) fail("cannot write " + path + ": " + errnoText());
}

// True only if the three files belong together: the chain is exactly leaf and anchor, the key fits
// the leaf, the second certificate equals anchor.pem, the leaf has not expired and its OU is the
// team. A missing or unreadable file throws in the readers and counts as incomplete, which is the
// normal case for a new folder.
bool identityComplete(const IdentityPaths& paths, const std::string& team) {
    try {
        KeyPtr key = readKey(paths.key);
        std::vector<X509Ptr> chain = readChain(paths.chain);
        std::vector<X509Ptr> anchor = readChain(paths.anchorsFolder + "/anchor.pem");
        if (chain.size() != 2 || X509_check_private_key(chain[0].get(), key.get()) != 1) return false;
        if (X509_cmp(chain[1].get(), anchor[0].get()) != 0) return false;
        // The result is negative for a time already past and 0 for one that cannot be read; both
        // call for a new identity.
        if (X509_cmp_current_time(X509_get0_notAfter(chain[0].get())) <= 0) return false;
        X509_NAME* name = X509_get_subject_name(chain[0].get());
        const int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
        if (index < 0) return false;
        ASN1_STRING* ou = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ou)),
                           static_cast<size_t>(ASN1_STRING_length(ou))) == team;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The modes are set on every call, even when the identity is kept. If it is not complete for this
// team, all three files are made anew, which replaces another team's identity in the same folder.
void makeDevelopmentIdentity(const std::string& folder, const std::string& teamIdentifier) {
    const IdentityPaths paths = identityPaths(folder);
    std::error_code ec;
    fs::create_directories(paths.anchorsFolder, ec);
    if (ec) fail("cannot create " + paths.anchorsFolder + ": " + ec.message());
    // The anchors folder must be writable by its owner alone, or no check will read it.
    if (::chmod(folder.c_str(), 0700) != 0 || ::chmod(paths.anchorsFolder.c_str(), 0755) != 0)
        fail("cannot set the mode of " + folder + ": " + errnoText());
    if (identityComplete(paths, teamIdentifier)) return;

    KeyPtr rootKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    KeyPtr leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!rootKey || !leafKey) fail("cannot make keys");
    // The root key signs the root and this leaf and is never written out. No further leaf can be
    // made under this anchor later, so a new leaf always comes with a new anchor.
    X509Ptr root = makeCertificate(rootKey.get(), rootKey.get(), nullptr, true, teamIdentifier);
    X509Ptr leaf = makeCertificate(leafKey.get(), rootKey.get(), root.get(), false, teamIdentifier);
    // The key first: a chain without its key is not mistaken for a complete identity.
    writePem(paths.key, 0600, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    // If a run stops between these writes, the files no longer agree with each other;
    // identityComplete then returns false and the next run writes all three again.
    writePem(paths.anchorsFolder + "/anchor.pem", 0644, [&](BIO* b) { return PEM_write_bio_X509(b, root.get()) == 1; });
    writePem(paths.chain, 0644,
             [&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()) == 1 && PEM_write_bio_X509(b, root.get()) == 1; });
}

}  // namespace codesign
