#include "Frameworks/Security/TrustStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Frameworks/Environment/Overrides.h"

namespace sec {

namespace {

// The certificates in first-seen order, each once (byte-equal copies dropped).
std::vector<ns::Data> withoutRepeats(std::vector<ns::Data> all) {
    std::unordered_set<std::string> seen;
    std::vector<ns::Data> unique;
    for (auto& der : all)
        if (seen.emplace(der.begin(), der.end()).second) unique.push_back(std::move(der));
    return unique;
}

// A CA bundle holds a few hundred kilobytes; anything far beyond is not a certificate file.
constexpr off_t kMaxFileSize = 8 * 1024 * 1024;
constexpr size_t kMaxEntries = 100000;

// Only the owner may have put certificates there: root, or the process's own user (tests, user setups).
bool trustedOwner(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ns::Data derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    ns::Data result;
    if (length > 0) result.assign(der, der + length);
    OPENSSL_free(der);
    return result;
}

// Every certificate of a PEM text (any number), else the one certificate of a DER blob.
void certificatesOf(const ns::Data& bytes, std::vector<ns::Data>& out) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio) return;
    bool any = false;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ns::Data der = derOf(cert);
        X509_free(cert);
        if (!der.empty()) out.push_back(std::move(der));
        any = true;
    }
    BIO_free(bio);
    if (!any) {
        const unsigned char* p = bytes.data();
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
            ns::Data der = derOf(cert);
            X509_free(cert);
            if (!der.empty()) out.push_back(std::move(der));
        }
    }
}

bool readFile(int dirfd, const char* name, ns::Data& out) {
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize && trustedOwner(st);
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
    }
    close(fd);
    return ok;
}

struct FolderStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeSec = -1;
    int64_t mtimeNsec = -1;
    bool operator==(const FolderStamp&) const = default;
};

FolderStamp stampOf(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Names in sorted order so that the anchors come out the same way on every read.
std::vector<ns::Data> readFolder(const std::string& folder) {
    std::vector<ns::Data> certs;
    const int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return certs;
    struct stat st {};
    if (fstat(dirfd, &st) != 0 || !trustedOwner(st)) {
        close(dirfd);
        return certs;
    }
    std::set<std::string> names;
    if (DIR* dir = fdopendir(dup(dirfd))) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name.front() == '.') continue;
            names.insert(name);
            if (names.size() >= kMaxEntries) break;
        }
        closedir(dir);
    }
    for (const auto& name : names) {
        ns::Data bytes;
        if (readFile(dirfd, name.c_str(), bytes)) certificatesOf(bytes, certs);
    }
    close(dirfd);
    return certs;
}

// The folders' ownership rule is applied by readFolder on every read, to the folder and to each file.
std::string envOr(const char* variable, const char* fallback) {
    const char* value = bxenv::get(variable);
    return value && *value ? value : fallback;
}

struct Cache {
    std::mutex mutex;
    std::string systemFolder, adminFolder;
    FolderStamp systemStamp, adminStamp;
    bool filled = false;
    // Replaced, never changed in place: holders of a snapshot keep a consistent set.
    std::shared_ptr<const std::vector<ns::Data>> anchors = std::make_shared<const std::vector<ns::Data>>();
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

std::string TrustStore::systemAnchorsFolder() { return envOr("BX_SYSTEM_ANCHORS_DIR", "/etc/ssl/certs"); }

std::string TrustStore::adminTrustFolder() { return envOr("BX_ADMIN_TRUST_DIR", "/Library/Keychains/AdminTrust"); }

std::shared_ptr<const std::vector<ns::Data>> TrustStore::anchorSnapshot() {
    const std::string systemFolder = systemAnchorsFolder();
    const std::string adminFolder = adminTrustFolder();
    const FolderStamp systemStamp = stampOf(systemFolder);
    const FolderStamp adminStamp = stampOf(adminFolder);
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.filled || c.systemFolder != systemFolder || c.adminFolder != adminFolder || !(c.systemStamp == systemStamp) ||
        !(c.adminStamp == adminStamp)) {
        std::vector<ns::Data> all = readFolder(systemFolder);
        std::vector<ns::Data> admin = readFolder(adminFolder);
        all.insert(all.end(), std::make_move_iterator(admin.begin()), std::make_move_iterator(admin.end()));
        std::vector<ns::Data> anchors = withoutRepeats(std::move(all));
        // A folder touched without a change of certificates keeps the snapshot, and so what was parsed of it.
        if (anchors != *c.anchors) c.anchors = std::make_shared<const std::vector<ns::Data>>(std::move(anchors));
        c.systemFolder = systemFolder;
        c.adminFolder = adminFolder;
        c.systemStamp = systemStamp;
        c.adminStamp = adminStamp;
        c.filled = true;
    }
    return c.anchors;
}

std::vector<ns::Data> TrustStore::anchorCertificates() { return *anchorSnapshot(); }

std::string TrustStore::codeSigningAnchorsFolder() {
    const char* value = bxenv::get("BX_CODESIGN_ANCHORS_DIR");
    return value && *value ? value : "/Library/Keychains/CodeSigningAnchors";
}

std::vector<ns::Data> TrustStore::codeSigningAnchors() {
    return withoutRepeats(readFolder(codeSigningAnchorsFolder()));
}

std::string TrustStore::anchorCertificatesPEM() {
    std::string pem;
    for (const auto& der : *anchorSnapshot()) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert) continue;
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio && PEM_write_bio_X509(bio, cert) == 1) {
            char* text = nullptr;
            const long length = BIO_get_mem_data(bio, &text);
            if (length > 0) pem.append(text, static_cast<size_t>(length));
        }
        BIO_free(bio);
        X509_free(cert);
    }
    return pem;
}

}  // namespace sec
