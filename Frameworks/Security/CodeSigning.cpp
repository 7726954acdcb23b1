#include "Frameworks/Security/CodeSigning.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/Security/OpenSslPointers.h"
#include "Frameworks/Security/TrustStore.h"
#include "Frameworks/Security/X509Der.h"

namespace sec {

namespace cs = codesignature;

namespace {

using namespace sec::openssl;

X509Ptr parseCertificate(const ns::Data& der) { return X509Ptr(parseCertificateDer(der)); }

ns::Data derOf(X509* cert) { return certificateDer(cert); }

// What one look at a file's signature found.
struct Evaluation {
    OSStatus status = errSecCSUnsigned;
    std::string detail;
    bool signatureVerified = false;  // the code directory is signed and matches the image
    std::string identifier;
    std::vector<ns::Data> chain;  // signer first
    bool trusted = false;
};

std::string hexOf(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// The digest of the file's first `length` bytes followed by `tail`.
std::optional<std::string> sha256OfRange(int fd, uint64_t length, const ns::Data& tail = {}) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> buffer(1 << 20);
    uint64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        if (!cs::preadAll(fd, buffer.data(), want, static_cast<off_t>(done))) return std::nullopt;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), want) != 1) return std::nullopt;
        done += want;
    }
    if (!tail.empty() && EVP_DigestUpdate(ctx.get(), tail.data(), tail.size()) != 1) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) return std::nullopt;
    return hexOf(digest, digestLength);
}

// The image digests already taken, per file, as the kernel keeps a verified signature with its file: a
// program started again is not hashed again. A digest is reused only while the file's identity, size,
// mtime and ctime are unchanged. Any write, truncation, chmod or replacement sets the ctime, which no
// user can choose; a ctime not yet older than the timestamp granularity when reading began could hide a
// second change, so such a file is not kept. Only files that no other account can write (owner root or
// this process's, no group or other write) on file systems whose times the kernel itself keeps are kept:
// a user's FUSE mount or a network server could change bytes without a new ctime, and a writer's shared
// mapping could too.
class DigestCache {
public:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        auto tied() const {
            return std::tie(device, inode, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec, changed.tv_nsec);
        }
        bool operator==(const Stamp& o) const { return tied() == o.tied(); }
    };

    // The file's stamp when its digest may be kept, read before and after hashing it.
    static std::optional<Stamp> keepableStamp(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            (st.st_uid != 0 && st.st_uid != ::geteuid()))
            return std::nullopt;
        struct statfs fs {};
        if (::fstatfs(fd, &fs) != 0 || !localFileSystem(fs.f_type)) return std::nullopt;
        return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }

    static bool settled(const Stamp& stamp, const timespec& readingFrom) {
        const int64_t age = (int64_t(readingFrom.tv_sec) - int64_t(stamp.changed.tv_sec)) * 1'000'000'000 +
                            (int64_t(readingFrom.tv_nsec) - int64_t(stamp.changed.tv_nsec));
        return age >= 100'000'000;  // far above any local file system's timestamp granularity
    }

    std::optional<std::string> find(const Stamp& stamp, uint64_t length, const ns::Data& tail) {
        const std::lock_guard hold(lock_);
        const auto found = digests_.find({stamp.device, stamp.inode});
        if (found == digests_.end() || !(found->second.stamp == stamp) || found->second.length != length ||
            found->second.tail != tail)
            return std::nullopt;
        return found->second.digest;
    }

    void store(const Stamp& stamp, uint64_t length, const ns::Data& tail, const std::string& digest) {
        const std::lock_guard hold(lock_);
        // Any local user can start programs from new files: the table is bounded and starts again when full.
        if (digests_.size() >= 256) digests_.clear();
        digests_[{stamp.device, stamp.inode}] = {stamp, length, tail, digest};
    }

private:
    static bool localFileSystem(decltype(statfs::f_type) type) {
        constexpr decltype(statfs::f_type) kKept[] = {
            0xEF53,      // ext2/3/4
            0x58465342,  // xfs
            0x9123683E,  // btrfs
            0x01021994,  // tmpfs
            0x794C7630,  // overlayfs
        };
        return std::find(std::begin(kKept), std::end(kKept), type) != std::end(kKept);
    }

    struct Entry {
        Stamp stamp;
        uint64_t length = 0;
        ns::Data tail;
        std::string digest;
    };
    std::mutex lock_;
    std::map<std::pair<dev_t, ino_t>, Entry> digests_;
};

DigestCache& digestCache() {
    static auto* const cache = new DigestCache;  // checks may run until the process's last moment
    return *cache;
}

// sha256OfRange, reused for an unchanged file (DigestCache).
std::optional<std::string> imageDigest(int fd, uint64_t length, const ns::Data& tail) {
    timespec readingFrom{};
    ::clock_gettime(CLOCK_REALTIME, &readingFrom);
    const auto before = DigestCache::keepableStamp(fd);
    if (before)
        if (auto known = digestCache().find(*before, length, tail)) return known;
    auto digest = sha256OfRange(fd, length, tail);
    if (digest && before && DigestCache::settled(*before, readingFrom) && DigestCache::keepableStamp(fd) == before)
        digestCache().store(*before, length, tail, *digest);
    return digest;
}

// The carried certificates ordered from the signer up by issuer, for an untrusted chain.
std::vector<ns::Data> orderFromSigner(X509* signer, STACK_OF(X509) * certs) {
    std::vector<ns::Data> chain{derOf(signer)};
    X509* current = signer;
    for (int guard = 0; guard < sk_X509_num(certs) && X509_check_issued(current, current) != X509_V_OK; ++guard) {
        X509* next = nullptr;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* candidate = sk_X509_value(certs, i);
            if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) {
                next = candidate;
                break;
            }
        }
        if (!next) break;
        chain.push_back(derOf(next));
        current = next;
    }
    return chain;
}

OSStatus statusOfChainError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return CSSMERR_TP_CERT_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CSSMERR_TP_CERT_NOT_VALID_YET;
        default:
            return CSSMERR_TP_NOT_TRUSTED;
    }
}

// The signature of a file: the CMS message and what it covers. A program's covers the bytes before it; a
// disk image's covers every byte but itself, with the trailer's signature fields read as zero, so the
// covered bytes are the bytes before it (`imageSize` less the tail) and then `tail`.
struct SignatureBlock {
    uint64_t imageSize = 0;
    ns::Data cms;
    ns::Data tail;
};

// A disk image's signature, found through its trailer; none, with the status and detail, when the file is no
// disk image (then `isImage` stays false) or its signature fields are unusable.
std::optional<SignatureBlock> readImageSignatureBlock(int fd, Evaluation& result, bool& isImage) {
    namespace di = diskimage;
    uint64_t fileLength = 0;
    const auto bytes = di::readTrailer(fd, fileLength);
    const auto trailer = bytes ? di::parseTrailer(bytes->data()) : std::nullopt;
    if (!trailer) return std::nullopt;
    isImage = true;
    if (trailer->signatureLength == 0) {
        result.detail = "code object is not signed at all";
        return std::nullopt;
    }
    const uint64_t end = fileLength - di::kTrailerSize;
    if (trailer->signatureLength > cs::kMaxCmsSize || trailer->signatureLength > end ||
        trailer->signatureOffset != end - trailer->signatureLength) {
        result.status = errSecCSSignatureFailed;
        result.detail = "signature length out of range";
        return std::nullopt;
    }
    const di::TrailerBytes covered = di::withoutSignatureFields(*bytes);
    SignatureBlock block{trailer->signatureOffset + di::kTrailerSize, ns::Data(trailer->signatureLength),
                         ns::Data(covered.begin(), covered.end())};
    if (!cs::preadAll(fd, block.cms.data(), block.cms.size(), static_cast<off_t>(trailer->signatureOffset))) {
        result.status = errSecCSSignatureFailed;
        result.detail = "signature unreadable";
        return std::nullopt;
    }
    return block;
}

// Reads the footer and the CMS message after the image; none, with the result's status and detail
// saying why, when the file is no signed regular file or the footer's sizes are out of range.
std::optional<SignatureBlock> readSignatureBlock(int fd, Evaluation& result) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.status = errSecCSStaticCodeNotFound;
        result.detail = "not a regular file";
        return std::nullopt;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    unsigned char footerBytes[cs::kFooterSize];
    if (fileSize < cs::kFooterSize ||
        !cs::preadAll(fd, footerBytes, sizeof(footerBytes), static_cast<off_t>(fileSize - cs::kFooterSize))) {
        result.detail = "code object is not signed at all";
        return std::nullopt;
    }
    auto footer = cs::parseFooter(footerBytes);
    if (!footer) {
        result.detail = "code object is not signed at all";
        return std::nullopt;
    }
    if (footer->version != cs::kVersion) {
        result.status = errSecCSSignatureUnsupported;
        result.detail = "signature format version " + std::to_string(footer->version) + " is not supported";
        return std::nullopt;
    }
    if (footer->cmsLength == 0 || footer->cmsLength > cs::kMaxCmsSize ||
        footer->cmsLength > fileSize - cs::kFooterSize) {
        result.status = errSecCSSignatureFailed;
        result.detail = "signature length out of range";
        return std::nullopt;
    }
    SignatureBlock block{fileSize - cs::kFooterSize - footer->cmsLength, ns::Data(footer->cmsLength), {}};
    if (!cs::preadAll(fd, block.cms.data(), block.cms.size(), static_cast<off_t>(block.imageSize))) {
        result.status = errSecCSSignatureFailed;
        result.detail = "signature unreadable";
        return std::nullopt;
    }
    return block;
}

// The CMS signature over the code directory, and the directory against the image: sets
// signatureVerified and the identifier. Returns the message; null, with the detail, when a check failed.
CmsPtr verifySignedImage(int fd, const SignatureBlock& block, Evaluation& result) {
    const unsigned char* p = block.cms.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(block.cms.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        result.detail = "signature is not a CMS message with one signer";
        return nullptr;
    }
    // The signature over the code directory first; trust in the signer is decided apart.
    BioPtr content(BIO_new(BIO_s_mem()));
    if (!content ||
        CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        result.detail = "signature does not verify";
        return nullptr;
    }
    char* text = nullptr;
    const long textLength = BIO_get_mem_data(content.get(), &text);
    auto directory =
        textLength > 0 ? cs::parseCodeDirectory(std::string_view(text, static_cast<size_t>(textLength))) : std::nullopt;
    if (!directory) {
        result.detail = "code directory is malformed";
        return nullptr;
    }
    if (directory->imageSize != block.imageSize) {
        result.detail = "program image size differs from the signed size";
        return nullptr;
    }
    auto digest = imageDigest(fd, block.imageSize - block.tail.size(), block.tail);
    if (!digest || *digest != directory->sha256Hex) {
        result.detail = "program image was modified";
        return nullptr;
    }
    result.signatureVerified = true;
    result.identifier = directory->identifier;
    return cms;
}

// The signers CMS_get0_signers lists: the stack is the caller's, the certificates the message's.
struct SignerListDeleter {
    void operator()(STACK_OF(X509) * signers) const { sk_X509_free(signers); }
};

// Trust in the verified message's signer: its chain to a code-signing anchor, and a certificate meant for
// code signing. Sets the chain (the verified one when trusted, else the carried one from the signer up),
// the status and the detail.
void trustSigner(X509* signer, STACK_OF(X509) * carried, Evaluation& result);

void evaluateSigner(CMS_ContentInfo* cms, Evaluation& result) {
    std::unique_ptr<STACK_OF(X509), SignerListDeleter> signers(CMS_get0_signers(cms));
    X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    X509StackPtr carried(CMS_get1_certs(cms));
    if (!signer || !carried) {
        result.detail = "signer certificate missing";
        return;
    }
    trustSigner(signer, carried.get(), result);
}

void trustSigner(X509* signer, STACK_OF(X509) * carried, Evaluation& result) {
    result.chain = orderFromSigner(signer, carried);

    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (store) {
        for (const auto& der : TrustStore::codeSigningAnchors())
            if (X509Ptr anchor = parseCertificate(der)) X509_STORE_add_cert(store.get(), anchor.get());
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
    }
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried) != 1) {
        result.detail = "cannot evaluate the signer's chain";
        return;
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        result.status = statusOfChainError(error);
        result.detail = std::string("signer is not trusted: ") + X509_verify_cert_error_string(error);
        return;
    }
    // A certificate limited to other uses (a TLS server, say) signs no code.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        result.status = CSSMERR_TP_NOT_TRUSTED;
        result.detail = "signing certificate is not for code signing";
        return;
    }
    result.chain.clear();
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(verified); ++i) result.chain.push_back(derOf(sk_X509_value(verified, i)));
    result.trusted = true;
    result.status = errSecSuccess;
}

Evaluation evaluate(int fd) {
    Evaluation result;
    bool isImage = false;
    auto block = readImageSignatureBlock(fd, result, isImage);
    if (!isImage) block = readSignatureBlock(fd, result);
    if (!block) return result;
    result.status = errSecCSSignatureFailed;
    if (CmsPtr cms = verifySignedImage(fd, *block, result)) evaluateSigner(cms.get(), result);
    return result;
}

// ---- requirements ----

struct Clause {
    enum class Kind { Identifier, AnchorAppleGeneric, LeafField } kind;
    std::string field;  // attribute OID for LeafField
    std::string value;
};

struct Token {
    enum class Kind { Word, Quoted, Open, Close, Equals } kind;
    std::string text;
};

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '[') {
            tokens.push_back({Token::Kind::Open, "["});
            ++i;
        } else if (c == ']') {
            tokens.push_back({Token::Kind::Close, "]"});
            ++i;
        } else if (c == '=') {
            tokens.push_back({Token::Kind::Equals, "="});
            ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    value += text[i + 1];
                    i += 2;
                } else if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value += text[i++];
                }
            }
            if (!closed) return std::nullopt;
            tokens.push_back({Token::Kind::Quoted, std::move(value)});
        } else if (isWordChar(c)) {
            const size_t start = i;
            while (i < text.size() && isWordChar(text[i])) ++i;
            tokens.push_back({Token::Kind::Word, std::string(text.substr(start, i - start))});
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

std::optional<std::vector<Clause>> parseRequirement(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens || tokens->empty()) return std::nullopt;
    std::vector<Clause> clauses;
    size_t i = 0;
    auto word = [&](std::string_view w) {
        if (i < tokens->size() && (*tokens)[i].kind == Token::Kind::Word && (*tokens)[i].text == w) {
            ++i;
            return true;
        }
        return false;
    };
    auto kind = [&](Token::Kind k) {
        if (i < tokens->size() && (*tokens)[i].kind == k) {
            ++i;
            return true;
        }
        return false;
    };
    auto value = [&]() -> std::optional<std::string> {
        if (i < tokens->size() && ((*tokens)[i].kind == Token::Kind::Word || (*tokens)[i].kind == Token::Kind::Quoted))
            return (*tokens)[i++].text;
        return std::nullopt;
    };
    while (true) {
        if (word("identifier")) {
            kind(Token::Kind::Equals);
            auto v = value();
            if (!v) return std::nullopt;
            clauses.push_back({Clause::Kind::Identifier, {}, *v});
        } else if (word("anchor")) {
            if (!word("apple") || !word("generic")) return std::nullopt;
            clauses.push_back({Clause::Kind::AnchorAppleGeneric, {}, {}});
        } else if (word("certificate")) {
            if (!word("leaf") || !kind(Token::Kind::Open)) return std::nullopt;
            std::string field;
            if (word("subject.OU"))
                field = std::string(kSecOIDOrganizationalUnitName);
            else if (word("subject.O"))
                field = std::string(kSecOIDOrganizationName);
            else if (word("subject.CN"))
                field = std::string(kSecOIDCommonName);
            else
                return std::nullopt;
            if (!kind(Token::Kind::Close) || !kind(Token::Kind::Equals)) return std::nullopt;
            auto v = value();
            if (!v) return std::nullopt;
            clauses.push_back({Clause::Kind::LeafField, std::move(field), *v});
        } else {
            return std::nullopt;
        }
        if (i == tokens->size()) return clauses;
        if (!word("and")) return std::nullopt;
    }
}

// The first value of the attribute in the certificate's subject.
std::optional<std::string> subjectAttribute(X509* cert, std::string_view oid) {
    X509_NAME* name = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char buffer[128];
        if (OBJ_obj2txt(buffer, sizeof(buffer), X509_NAME_ENTRY_get_object(entry), 1) <= 0 || oid != buffer) continue;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) return std::nullopt;
        std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        return out;
    }
    return std::nullopt;
}

ns::ErrorPtr makeError(OSStatus status, const std::string& detail) {
    ns::Dictionary info;
    info[std::string(ns::NSLocalizedDescriptionKey)] = SecCopyErrorMessageString(status);
    if (!detail.empty()) info[std::string(kSecCSErrorDetailKey)] = detail;
    return ns::Error::make(ns::NSOSStatusErrorDomain, status, std::move(info));
}

OSStatus checkValidity(const SecStaticCodeRef& code, const SecRequirementRef& requirement, ns::ErrorPtr* errors);

}  // namespace

class SecRequirement {
public:
    explicit SecRequirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
    const std::vector<Clause>& clauses() const { return clauses_; }

private:
    std::vector<Clause> clauses_;
};

namespace {

OSStatus checkValidity(const SecStaticCodeRef& code, const SecRequirementRef& requirement, ns::ErrorPtr* errors) {
    if (errors) *errors = nullptr;
    if (!code) {
        if (errors) *errors = makeError(errSecParam, "no code object");
        return errSecParam;
    }
    Evaluation evaluation = evaluate(code->descriptor());
    auto fail = [&](OSStatus status, const std::string& detail) {
        if (errors) *errors = makeError(status, detail);
        return status;
    };
    if (evaluation.status != errSecSuccess) return fail(evaluation.status, evaluation.detail);
    if (!requirement) return errSecSuccess;
    X509Ptr leaf = evaluation.chain.empty() ? nullptr : parseCertificate(evaluation.chain.front());
    for (const Clause& clause : requirement->clauses()) {
        switch (clause.kind) {
            case Clause::Kind::Identifier:
                if (evaluation.identifier != clause.value)
                    return fail(errSecCSReqFailed,
                                "identifier \"" + evaluation.identifier + "\" is not \"" + clause.value + "\"");
                break;
            case Clause::Kind::AnchorAppleGeneric:
                if (!evaluation.trusted) return fail(errSecCSReqFailed, "chain does not end in a code-signing anchor");
                break;
            case Clause::Kind::LeafField: {
                auto actual = leaf ? subjectAttribute(leaf.get(), clause.field) : std::nullopt;
                if (!actual || *actual != clause.value)
                    return fail(errSecCSReqFailed,
                                "leaf certificate's " + clause.field + " is not \"" + clause.value + "\"");
                break;
            }
        }
    }
    return errSecSuccess;
}

int openFile(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

// The pid a pidfd refers to, from its fdinfo; -1 when unknown or when the process has been reaped.
pid_t pidOfDescriptor(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

bool processAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;  // readable (or an error) means it has exited
}

// A /proc file of the process read whole, at most `limit` bytes; nullopt when unreadable or longer.
std::optional<std::string> readProcFile(pid_t pid, const char* name, size_t limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + size_t(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

// Whether another account than root and this process's own could have changed the file's bytes.
bool writableByOthers(const struct stat& st) {
    return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why the running process may execute code its signature does not cover; empty when it cannot.
std::string injectedCode(pid_t pid) {
    const auto status = readProcFile(pid, "status", 1 << 16);
    if (!status) return "the process cannot be inspected";
    const auto tracer = status->find("\nTracerPid:");
    if (tracer == std::string::npos) return "the process cannot be inspected";
    const auto digit = status->find_first_not_of(" \t", tracer + 11);
    if (digit == std::string::npos || (*status)[digit] != '0') return "the process is traced";

    // The initial environment: the loader reads these before any code of the program runs.
    const auto environment = readProcFile(pid, "environ", 4 << 20);
    if (!environment) return "the process's environment cannot be read";
    for (size_t at = 0; at < environment->size();) {
        size_t end = environment->find('\0', at);
        if (end == std::string::npos) end = environment->size();
        const std::string_view entry(environment->data() + at, end - at);
        for (const std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
            if (entry.substr(0, name.size()) == name) return "the dynamic loader was given " + std::string(entry);
        at = end + 1;
    }

    const auto maps = readProcFile(pid, "maps", 16 << 20);
    if (!maps) return "the process's mappings cannot be read";
    for (size_t at = 0; at < maps->size();) {
        size_t end = maps->find('\n', at);
        if (end == std::string::npos) end = maps->size();
        const std::string line = maps->substr(at, end - at);
        at = end + 1;
        // address perms offset major:minor inode path
        char range[40] = {}, perms[8] = {};
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%39s %7s %*x %x:%x %llu %n", range, perms, &major, &minor, &inode, &pathAt) <
                5 ||
            std::strchr(perms, 'x') == nullptr)
            continue;
        const std::string path = pathAt > 0 ? line.substr(size_t(pathAt)) : std::string();
        if (inode == 0) {
            // Only the kernel's own pages run without a file; anything else was written in and then made
            // executable (code brought in by a tracer or a loader of the caller's).
            if (path == "[vdso]" || path == "[vsyscall]") continue;
            return "the process runs code of an anonymous mapping" + (path.empty() ? std::string() : ": " + path);
        }
        // The mapped file itself, even when its path now names another file or none (root may follow the
        // mapping's own link); else the file at its path, if that is still the one mapped.
        const auto mapped = [&](const std::string& name) -> std::optional<struct stat> {
            struct stat found {};
            if (::stat(name.c_str(), &found) != 0 || found.st_ino != inode || ::major(found.st_dev) != major ||
                ::minor(found.st_dev) != minor)
                return std::nullopt;
            return found;
        };
        // map_files names a range without the zero padding maps gives low addresses ("2d1000-677000").
        unsigned long long low = 0, high = 0;
        char name[40] = {};
        if (std::sscanf(range, "%llx-%llx", &low, &high) == 2) std::snprintf(name, sizeof name, "%llx-%llx", low, high);
        auto st = mapped("/proc/" + std::to_string(pid) + "/map_files/" + name);
        if (!st && !path.empty() && path[0] == '/') st = mapped(path);
        if (!st) return "the process runs code of a file that cannot be inspected: " + path;
        if (writableByOthers(*st)) return "the process runs code of a file another account can write: " + path;
    }
    return {};
}

}  // namespace

SecCode::~SecCode() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

SecStaticCode::~SecStaticCode() {
    if (fd_ >= 0) ::close(fd_);
}

OSStatus SecStaticCodeCreateWithPath(const ns::URL& url, SecCSFlags, SecStaticCodeRef* staticCode) {
    if (!staticCode) return errSecParam;
    *staticCode = nullptr;
    if (!url.isFileURL()) return errSecCSStaticCodeNotFound;
    std::string path = url.path();
    struct stat folder {};
    if (::stat(path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
        const auto executable = ns::Bundle::bundleWithPath(path).objectForInfoDictionaryKey("CFBundleExecutable");
        // A name, never a path: the program must lie inside the bundle.
        if (!executable.string() || executable.string()->empty() ||
            executable.string()->find('/') != std::string::npos || *executable.string() == "." ||
            *executable.string() == "..")
            return errSecCSStaticCodeNotFound;
        path += "/Contents/MacOS/" + *executable.string();
    }
    const int fd = openFile(path);
    if (fd < 0) return errSecCSStaticCodeNotFound;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return errSecCSStaticCodeNotFound;
    }
    *staticCode = SecStaticCodeRef(new SecStaticCode(fd, path));
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidityWithErrors(const SecStaticCodeRef& staticCode, SecCSFlags,
                                              const SecRequirementRef& requirement, ns::ErrorPtr* errors) {
    return checkValidity(staticCode, requirement, errors);
}

OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const ns::Dictionary& attributes, SecCSFlags,
                                        SecCodeRef* guest) {
    if (!guest) return errSecParam;
    *guest = nullptr;
    if (host) return errSecCSNoSuchCode;  // only the kernel hosts processes here
    for (const auto& [key, value] : attributes)
        if (key != kSecGuestAttributePid && key != kSecGuestAttributeProcessDescriptor)
            return errSecCSUnsupportedGuestAttributes;
    auto pidIt = attributes.find(kSecGuestAttributePid);
    auto pidValue = pidIt == attributes.end() ? std::nullopt : pidIt->second.int64Value();
    if (!pidValue || *pidValue <= 0 || *pidValue > INT32_MAX) return errSecCSNoSuchCode;
    const pid_t pid = static_cast<pid_t>(*pidValue);

    int pidfd = -1;
    auto fdIt = attributes.find(kSecGuestAttributeProcessDescriptor);
    if (fdIt != attributes.end()) {
        auto given = fdIt->second.int64Value();
        if (!given || *given < 0 || *given > INT32_MAX) return errSecCSNoSuchCode;
        // The descriptor must name this very process, else a caller could check one process as another.
        if (pidOfDescriptor(static_cast<int>(*given)) != pid) return errSecCSNoSuchCode;
        pidfd = ::fcntl(static_cast<int>(*given), F_DUPFD_CLOEXEC, 0);
    } else {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    if (pidfd < 0) return errSecCSNoSuchCode;

    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    const int fd = openFile(link);
    // Only if the process is still alive after the image was opened is the image its own (the pid was not
    // reused in between).
    const bool alive = processAlive(pidfd);
    if (fd < 0 || !alive) {
        if (fd >= 0) ::close(fd);
        ::close(pidfd);
        return errSecCSNoSuchCode;
    }
    std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    *guest = SecCodeRef(new SecCode(fd, std::move(path), pid, pidfd));
    return errSecSuccess;
}

OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags, const SecRequirementRef& requirement,
                                        ns::ErrorPtr* errors) {
    const OSStatus status = checkValidity(code, requirement, errors);
    if (status != errSecSuccess) return status;
    // Read through the pinned process: only if it is still alive afterwards were those its own files. A
    // process that has ended runs nothing any more; its image's signature is the answer.
    const std::string injected = injectedCode(code->pid());
    if (injected.empty() || !processAlive(code->processDescriptor())) return errSecSuccess;
    if (errors) *errors = makeError(errSecCSGuestInvalid, injected);
    return errSecCSGuestInvalid;
}

OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags, ns::Dictionary* information) {
    if (!code || !information) return errSecParam;
    information->clear();
    if (!(flags & kSecCSSigningInformation)) return errSecSuccess;
    Evaluation evaluation = evaluate(code->descriptor());
    if (evaluation.status == errSecCSStaticCodeNotFound) return evaluation.status;
    if (!evaluation.signatureVerified) return errSecSuccess;
    (*information)[std::string(kSecCodeInfoIdentifier)] = evaluation.identifier;
    ns::Array certificates;
    for (auto& der : evaluation.chain) certificates.emplace_back(std::move(der));
    (*information)[std::string(kSecCodeInfoCertificates)] = std::move(certificates);
    return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags, SecRequirementRef* requirement) {
    if (!requirement) return errSecParam;
    *requirement = nullptr;
    auto clauses = parseRequirement(text);
    if (!clauses) return errSecCSReqInvalid;
    *requirement = std::make_shared<const SecRequirement>(std::move(*clauses));
    return errSecSuccess;
}

// ---- certificates ----

std::string SecCertificate::description() const {
    X509Ptr cert = parseCertificate(der_);
    if (!cert) return "<cert(unreadable)>";
    auto cn = subjectAttribute(cert.get(), kSecOIDCommonName);
    return "<cert(" + (cn ? *cn : std::string()) + ")>";
}

SecCertificateRef SecCertificateCreateWithData(const ns::Data& der) {
    if (!parseCertificate(der)) return nullptr;
    return std::make_shared<const SecCertificate>(der);
}

ns::Data SecCertificateCopyData(const SecCertificateRef& certificate) {
    return certificate ? certificate->data() : ns::Data();
}

OSStatus SecCertificateCopyCommonName(const SecCertificateRef& certificate, std::string* commonName) {
    X509Ptr cert = certificate ? parseCertificate(certificate->data()) : nullptr;
    if (!cert || !commonName) return errSecParam;
    auto cn = subjectAttribute(cert.get(), kSecOIDCommonName);
    if (!cn) return errSecItemNotFound;
    *commonName = std::move(*cn);
    return errSecSuccess;
}

std::optional<ns::Data> SecCertificateCopySerialNumberData(const SecCertificateRef& certificate, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    X509Ptr cert = certificate ? parseCertificate(certificate->data()) : nullptr;
    if (!cert) {
        if (error) *error = ns::Error::make(ns::NSOSStatusErrorDomain, errSecParam, "certificate cannot be read");
        return std::nullopt;
    }
    // The INTEGER's content octets as DER writes them (a leading zero byte for a high first bit).
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &der);
    ns::Data out;
    if (length > 2 && der[1] < 0x80)
        out.assign(der + 2, der + length);
    else if (length > 2) {
        const int lengthBytes = der[1] & 0x7f;
        if (2 + lengthBytes <= length) out.assign(der + 2 + lengthBytes, der + length);
    }
    OPENSSL_free(der);
    return out;
}

namespace {

std::optional<ns::Array> nameEntries(X509_NAME* name) {
    ns::Array entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[128];
        if (OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(entry), 1) <= 0) return std::nullopt;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) return std::nullopt;
        std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        entries.emplace_back(ns::Dictionary{{std::string(kSecPropertyKeyLabel), std::string(oid)},
                                            {std::string(kSecPropertyKeyValue), std::move(value)}});
    }
    return entries;
}

}  // namespace

std::optional<ns::Dictionary> SecCertificateCopyValues(const SecCertificateRef& certificate, ns::ErrorPtr* error) {
    if (error) *error = nullptr;
    X509Ptr cert = certificate ? parseCertificate(certificate->data()) : nullptr;
    auto subject = cert ? nameEntries(X509_get_subject_name(cert.get())) : std::nullopt;
    auto issuer = cert ? nameEntries(X509_get_issuer_name(cert.get())) : std::nullopt;
    if (!subject || !issuer) {
        if (error) *error = makeError(errSecParam, "certificate cannot be read");
        return std::nullopt;
    }
    ns::Array commonNames;
    for (const auto& entry : *subject)
        if (entry.stringForKey(kSecPropertyKeyLabel) == std::string(kSecOIDCommonName))
            commonNames.push_back(*entry.find(kSecPropertyKeyValue));
    ns::Dictionary values;
    values[std::string(kSecOIDX509V1SubjectName)] = ns::Dictionary{{std::string(kSecPropertyKeyLabel), "Subject Name"},
                                                                   {std::string(kSecPropertyKeyValue), *subject}};
    values[std::string(kSecOIDX509V1IssuerName)] = ns::Dictionary{{std::string(kSecPropertyKeyLabel), "Issuer Name"},
                                                                  {std::string(kSecPropertyKeyValue), *issuer}};
    if (!commonNames.empty())
        values[std::string(kSecOIDCommonName)] = ns::Dictionary{{std::string(kSecPropertyKeyLabel), "Common Name"},
                                                                {std::string(kSecPropertyKeyValue), commonNames}};
    return values;
}

bool SecCodeSigningChainIsTrusted(const std::vector<ns::Data>& chain, std::string* detail) {
    Evaluation result;
    X509StackPtr carried(sk_X509_new_null());  // owns the parsed certificates, the signer first
    for (const auto& der : chain) {
        X509Ptr cert = parseCertificate(der);
        if (!cert || !carried || sk_X509_push(carried.get(), cert.get()) <= 0) {
            if (detail) *detail = "a certificate of the chain does not parse";
            return false;
        }
        cert.release();
    }
    if (!carried || sk_X509_num(carried.get()) == 0) {
        if (detail) *detail = "signer certificate missing";
        return false;
    }
    trustSigner(sk_X509_value(carried.get(), 0), carried.get(), result);
    if (detail) *detail = result.detail;
    return result.trusted;
}

}  // namespace sec
