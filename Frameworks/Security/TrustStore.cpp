#include "Frameworks/Security/TrustStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Frameworks/Security/OpenSslPointers.h"
#include "Frameworks/Security/X509Der.h"

#include "Frameworks/Environment/Overrides.h"

namespace sec {

namespace {

using openssl::X509Ptr;

// A CA bundle holds a few hundred kilobytes; anything far beyond is not a certificate file.
constexpr off_t kMaxFileSize = 8 * 1024 * 1024;
constexpr size_t kMaxEntries = 100000;
// File systems stamp changes with a coarse clock: a folder changed this recently may change again
// without a new time, so a version made from it is not kept.
constexpr int64_t kUnsettledNanoseconds = 100'000'000;

// The certificates in first-seen order, each once (byte-equal copies dropped).
std::vector<ns::Data> withoutRepeats(std::vector<ns::Data> all) {
    std::unordered_set<std::string> seen;
    std::vector<ns::Data> unique;
    for (auto& der : all)
        if (seen.emplace(der.begin(), der.end()).second) unique.push_back(std::move(der));
    return unique;
}

// Only the owner may have put certificates there: root, or the process's own user (tests, user setups).
bool trustedOwner(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every certificate of a PEM text (any number), else the one certificate of a DER blob.
void certificatesOf(const ns::Data& bytes, std::vector<X509Ptr>& out) {
    if (bytes.empty()) return;
    openssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return;
    bool any = false;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(cert);
        any = true;
    }
    if (!any)
        if (X509* cert = parseCertificateDer(bytes)) out.emplace_back(cert);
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

std::vector<X509Ptr> readCertificates(int dirfd, const std::string& name) {
    std::vector<X509Ptr> certs;
    ns::Data bytes;
    if (readFile(dirfd, name.c_str(), bytes)) certificatesOf(bytes, certs);
    return certs;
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

bool settled(const FolderStamp& stamp) {
    if (stamp.mtimeSec < 0) return true;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age = (static_cast<int64_t>(now.tv_sec) - stamp.mtimeSec) * 1'000'000'000 +
                        (static_cast<int64_t>(now.tv_nsec) - stamp.mtimeNsec);
    return age >= kUnsettledNanoseconds;
}

// A folder of certificates: its entries in sorted order, so that listings come out the same on every
// read. Invalid (-1) when the folder is missing or another user could have written into it.
struct Folder {
    int fd = -1;
    std::set<std::string> names;

    explicit Folder(const std::string& path) {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !trustedOwner(st)) {
            close(fd);
            fd = -1;
            return;
        }
        if (DIR* dir = fdopendir(dup(fd))) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.empty() || name.front() == '.') continue;
                names.insert(name);
                if (names.size() >= kMaxEntries) break;
            }
            closedir(dir);
        }
    }
    ~Folder() {
        if (fd >= 0) close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// "5ad8a5d6.0": the subject-hash names of OpenSSL's certificate folders.
bool hashName(const std::string& name, unsigned long& hash) {
    if (name.size() < 10 || name[8] != '.') return false;
    hash = 0;
    for (size_t i = 0; i < 8; ++i) {
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        hash = hash * 16 + static_cast<unsigned long>(digit);
    }
    for (size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

unsigned long subjectHash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok ? hash : 0;
}

}  // namespace

// The anchors of one version of the folders, parsed as they are asked for.
struct TrustAnchors::Index {
    std::mutex mutex;
    std::unique_ptr<Folder> system, admin;
    bool systemByHash = false;
    // Hash-named entries of the system folder by hash; a hash is read once, then answered from memory.
    std::unordered_map<unsigned long, std::vector<std::string>> hashEntries;
    std::unordered_set<unsigned long> hashesRead;
    // Certificates by subject hash, each once; parsed certificates of each file by name.
    std::unordered_map<unsigned long, std::vector<X509*>> bySubject;
    std::map<std::string, std::vector<X509*>> systemFiles, adminFiles;
    std::vector<X509Ptr> owned;

    void add(std::vector<X509Ptr> certs, std::vector<X509*>& file) {
        for (auto& cert : certs) {
            auto& same = bySubject[subjectHash(X509_get_subject_name(cert.get()))];
            X509* known = nullptr;
            for (X509* other : same)
                if (X509_cmp(other, cert.get()) == 0) known = other;
            if (!known) {
                known = cert.get();
                same.push_back(known);
                owned.push_back(std::move(cert));
            }
            file.push_back(known);
        }
    }

    void readWhole(Folder& folder, std::map<std::string, std::vector<X509*>>& files) {
        for (const auto& name : folder.names) add(readCertificates(folder.fd, name), files[name]);
    }

    // Called with the mutex held.
    void readHash(unsigned long hash) {
        if (!systemByHash || !hashesRead.insert(hash).second) return;
        auto entries = hashEntries.find(hash);
        if (entries == hashEntries.end()) return;
        for (const auto& name : entries->second) add(readCertificates(system->fd, name), systemFiles[name]);
    }

    std::vector<X509*> lookup(const X509_NAME* name) {
        const unsigned long hash = subjectHash(name);
        std::lock_guard lock(mutex);
        readHash(hash);
        std::vector<X509*> found;
        if (auto it = bySubject.find(hash); it != bySubject.end())
            for (X509* cert : it->second)
                if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) found.push_back(cert);
        return found;
    }

    std::vector<ns::Data> all() {
        std::lock_guard lock(mutex);
        std::vector<ns::Data> ders;
        if (systemByHash)
            for (const auto& [hash, names] : hashEntries) readHash(hash);
        for (const auto* files : {&systemFiles, &adminFiles})
            for (const auto& [name, certs] : *files)
                for (X509* cert : certs) ders.push_back(certificateDer(cert));
        return withoutRepeats(std::move(ders));
    }
};

namespace {

// The store's way to the anchors: asked for a subject it does not hold, it takes every anchor of that
// subject from the index and keeps them, as OpenSSL's own folder look-up does.
int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509 || !name) return 0;
    auto* index = static_cast<std::shared_ptr<TrustAnchors::Index>*>(X509_LOOKUP_get_method_data(lookup));
    if (!index || !*index) return 0;
    const std::vector<X509*> found = (*index)->lookup(name);
    if (found.empty()) return 0;
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    for (X509* cert : found) X509_STORE_add_cert(store, cert);
    // The caller takes its own reference of what it is given here, so this one is handed back at once;
    // the index keeps the certificate alive.
    if (X509_OBJECT_set1_X509(ret, found.front()) != 1) return 0;
    X509_free(found.front());
    return 1;
}

void freeLookup(X509_LOOKUP* lookup) {
    delete static_cast<std::shared_ptr<TrustAnchors::Index>*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* anchorLookupMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("agent trust anchors");
        X509_LOOKUP_meth_set_get_by_subject(m, getBySubject);
        X509_LOOKUP_meth_set_free(m, freeLookup);
        return m;
    }();
    return method;
}

// A store whose anchors come from the index; the store keeps the index alive.
X509_STORE* storeOver(const std::shared_ptr<TrustAnchors::Index>& index) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, anchorLookupMethod());
    if (!lookup) {
        X509_STORE_free(store);
        return nullptr;
    }
    X509_LOOKUP_set_method_data(lookup, new std::shared_ptr<TrustAnchors::Index>(index));
    return store;
}

// The folders' ownership rule is applied by readFolder on every read, to the folder and to each file.
std::string envOr(const char* variable, const char* fallback) {
    const char* value = bxenv::get(variable);
    return value && *value ? value : fallback;
}

std::shared_ptr<TrustAnchors::Index> makeIndex(const std::string& systemFolder, const std::string& adminFolder) {
    auto index = std::make_shared<TrustAnchors::Index>();
    index->system = std::make_unique<Folder>(systemFolder);
    index->admin = std::make_unique<Folder>(adminFolder);
    if (index->system->fd >= 0) {
        for (const auto& name : index->system->names) {
            unsigned long hash = 0;
            if (hashName(name, hash)) index->hashEntries[hash].push_back(name);
        }
        index->systemByHash = !index->hashEntries.empty();
        if (!index->systemByHash) index->readWhole(*index->system, index->systemFiles);
    }
    if (index->admin->fd >= 0) index->readWhole(*index->admin, index->adminFiles);
    return index;
}

struct Cache {
    std::mutex mutex;
    std::string systemFolder, adminFolder;
    FolderStamp systemStamp, adminStamp;
    bool settled = false;
    std::shared_ptr<const TrustAnchors> current;
    // The listing of anchorSnapshot(): replaced, never changed in place.
    std::shared_ptr<const TrustAnchors> listedFrom;
    std::shared_ptr<const std::vector<ns::Data>> listing = std::make_shared<const std::vector<ns::Data>>();
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

TrustAnchors::TrustAnchors(std::shared_ptr<Index> index) : index_(std::move(index)), store_(storeOver(index_)) {}

TrustAnchors::~TrustAnchors() { X509_STORE_free(store_); }

X509_STORE* TrustAnchors::newStoreTrusting(X509* extra) const {
    X509_STORE* store = storeOver(index_);
    if (!store || !extra) return store;
    // Held by the store, `extra` hides the anchors of its subject from the look-up: they join it.
    bool added = X509_STORE_add_cert(store, extra) == 1;
    for (X509* anchor : index_->lookup(X509_get_subject_name(extra)))
        added = added && X509_STORE_add_cert(store, anchor) == 1;
    if (!added) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

std::vector<ns::Data> TrustAnchors::certificates() const { return index_->all(); }

std::string TrustStore::systemAnchorsFolder() { return envOr("BX_SYSTEM_ANCHORS_DIR", "/etc/ssl/certs"); }

std::string TrustStore::adminTrustFolder() { return envOr("BX_ADMIN_TRUST_DIR", "/Library/Keychains/AdminTrust"); }

std::shared_ptr<const TrustAnchors> TrustStore::current() {
    const std::string systemFolder = systemAnchorsFolder();
    const std::string adminFolder = adminTrustFolder();
    const FolderStamp systemStamp = stampOf(systemFolder);
    const FolderStamp adminStamp = stampOf(adminFolder);
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.current && c.settled && c.systemFolder == systemFolder && c.adminFolder == adminFolder &&
        c.systemStamp == systemStamp && c.adminStamp == adminStamp)
        return c.current;
    c.current = std::make_shared<const TrustAnchors>(makeIndex(systemFolder, adminFolder));
    c.systemFolder = systemFolder;
    c.adminFolder = adminFolder;
    c.systemStamp = systemStamp;
    c.adminStamp = adminStamp;
    c.settled = settled(systemStamp) && settled(adminStamp);
    return c.current;
}

std::shared_ptr<const std::vector<ns::Data>> TrustStore::anchorSnapshot() {
    auto anchors = current();
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (c.listedFrom == anchors) return c.listing;
    }
    std::vector<ns::Data> listing = anchors->certificates();
    std::lock_guard lock(c.mutex);
    // Folders touched without a change of certificates keep the listing, and so what was derived from it.
    if (listing != *c.listing) c.listing = std::make_shared<const std::vector<ns::Data>>(std::move(listing));
    c.listedFrom = anchors;
    return c.listing;
}

std::vector<ns::Data> TrustStore::anchorCertificates() { return *anchorSnapshot(); }

std::string TrustStore::codeSigningAnchorsFolder() {
    const char* value = bxenv::get("BX_CODESIGN_ANCHORS_DIR");
    return value && *value ? value : "/Library/Keychains/CodeSigningAnchors";
}

std::vector<ns::Data> TrustStore::codeSigningAnchors() {
    Folder folder(codeSigningAnchorsFolder());
    std::vector<ns::Data> ders;
    if (folder.fd < 0) return ders;
    for (const auto& name : folder.names)
        for (const auto& cert : readCertificates(folder.fd, name)) ders.push_back(certificateDer(cert.get()));
    return withoutRepeats(std::move(ders));
}

std::string TrustStore::anchorCertificatesPEM() {
    std::string pem;
    for (const auto& der : *anchorSnapshot()) {
        X509Ptr cert(parseCertificateDer(der));
        if (!cert) continue;
        openssl::BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) {
            char* text = nullptr;
            const long length = BIO_get_mem_data(bio.get(), &text);
            if (length > 0) pem.append(text, static_cast<size_t>(length));
        }
    }
    return pem;
}

}  // namespace sec
