// Administrator trust settings, kept in one root-owned file, and the anchor folder kept equal to them.
//
// The settings file holds one line per certificate: "<SHA-1 upper-case hex> <result> <DER hex>", so the
// anchor folder can always be rebuilt from it. Both are changed under the settings file's lock.
#include "Frameworks/Security/SecTrustSettings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Frameworks/Security/KeychainPrivate.h"
#include "Frameworks/Security/TrustStore.h"
#include "Frameworks/Security/X509Der.h"

namespace sec {

namespace {

// Bounds the memory one read can take; it applies to anchor files too, since both go through
// readTrusted.
constexpr off_t kMaxSettingsSize = 32 * 1024 * 1024;

// One certificate's setting. Loaded entries hold a result from 1 to 4 and a non-empty DER, under
// the upper-case SHA-1 of that DER.
struct Entry {
    uint32_t result = 0;
    ns::Data der;
};
using Entries = std::map<std::string, Entry, std::less<>>;

// Upper case is part of the file format: unhex and isAnchorFileName both refuse lower-case digits.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

// Strict inverse of hex: an odd length or any other character gives nothing. For "3F", hi is 3 and
// lo is 15, so the byte is 3 << 4 | 15 = 63. Empty text gives empty data, which loadEntries turns
// away itself.
std::optional<ns::Data> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    ns::Data out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Only a file of root or of this process's user that no one else may write counts.
bool readTrusted(const std::string& path, std::string& text) {
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before its type is known. The checks then use fstat on the descriptor, so
    // the file examined is the file read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSettingsSize &&
              (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // A read may return less than asked or be interrupted, hence the loop. A file that shrank
        // meanwhile ends it early, and the length comparison then reports failure.
        while (done < text.size()) {
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ok = done == text.size();
    }
    close(fd);
    return ok;
}

// Lines that do not read as an entry whose hash is its certificate's are left out.
Entries loadEntries() {
    Entries entries;
    std::string text;
    if (!detail::trustedFolder(systemKeychainFolder()) || !readTrusted(adminTrustSettingsPath(), text)) return entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline; at then passes the end of the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const size_t first = line.find(' '),
                     second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        // Fixed columns: 40 hash characters, a space at 40, the result at 41, a space at 42, the
        // DER from 43. Requiring the second space at 42 makes the result exactly one character, so
        // "12" is skipped.
        if (second == std::string_view::npos || first != 40 || second != 42) continue;
        const char result = line[41];
        auto der = unhex(line.substr(43));
        if (result < '1' || result > '4' || !der || der->empty() || detail::sha1Hex(*der) != line.substr(0, 40))
            continue;
        // When a hash occurs twice, the later line wins.
        entries[std::string(line.substr(0, 40))] = Entry{static_cast<uint32_t>(result - '0'), std::move(*der)};
    }
    return entries;
}

// Certificates with the other results stay in the settings file but get no file in the anchor
// folder.
bool isAnchor(uint32_t result) {
    return result == kSecTrustSettingsResultTrustRoot || result == kSecTrustSettingsResultTrustAsRoot;
}

// 40 hash digits plus ".der" make 44 characters. Files named otherwise are not this code's and
// survive the clean-up.
bool isAnchorFileName(std::string_view name) {
    if (name.size() != 44 || name.substr(40) != ".der") return false;
    return name.substr(0, 40).find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

// The anchor folder holds exactly the certificates whose result is 1 or 2: one "<SHA-1>.der" file each.
// Written through dot-named temporary files, which the trust store never reads.
OSStatus syncAnchorFolder(const Entries& entries) {
    const std::string folder = TrustStore::adminTrustFolder();
    detail::makeFolders(folder);
    if (!detail::trustedFolder(folder)) return errSecIO;
    bool ok = true;
    std::set<std::string> wanted;
    for (const auto& [hash, entry] : entries) {
        if (!isAnchor(entry.result)) continue;
        const std::string name = hash + ".der";
        wanted.insert(name);
        const std::string path = folder + "/" + name;
        std::string current;
        // An equal file is left untouched. One with a wrong owner or loose permissions fails
        // readTrusted, so it is written again even if its bytes match.
        if (readTrusted(path, current) && current.size() == entry.der.size() &&
            std::equal(current.begin(), current.end(), entry.der.begin()))
            continue;
        // The write stands before "&& ok" so that one failure does not keep the remaining
        // certificates from being written.
        ok = detail::writeFileAtomically(path, entry.der, 0644, true, folder + "/." + name + ".new") && ok;
    }
    if (DIR* dir = opendir(folder.c_str())) {
        // Names are gathered first and unlinked after closedir, because changing a folder while
        // readdir walks it leaves open which entries it returns.
        std::vector<std::string> stale;
        while (dirent* e = readdir(dir)) {
            const std::string_view name = e->d_name;
            // Also collects temporary files left by an interrupted write: a dot, the 44-character
            // name and ".new" make 49.
            if ((isAnchorFileName(name) && !wanted.contains(std::string(name))) ||
                (name.size() == 49 && name.front() == '.' && name.ends_with(".new") &&
                 isAnchorFileName(name.substr(1, 44))))
                stale.emplace_back(name);
        }
        closedir(dir);
        for (const auto& name : stale) ok = (unlink((folder + "/" + name).c_str()) == 0 || errno == ENOENT) && ok;
    } else {
        ok = false;
    }
    return ok ? errSecSuccess : errSecIO;
}

// The settings file goes first because the folder is derived from it. If only the folder step
// fails, the caller gets errSecIO though the new settings are already stored; the next save syncs
// the folder again. Callers hold the file lock.
OSStatus saveEntries(const Entries& entries) {
    std::string text;
    for (const auto& [hash, entry] : entries)
        text += hash + " " + std::to_string(entry.result) + " " + hex(entry.der.data(), entry.der.size()) + "\n";
    if (!detail::writeFileAtomically(adminTrustSettingsPath(), ns::Data(text.begin(), text.end()), 0644, true))
        return errSecIO;
    return syncAnchorFolder(entries);
}

bool selfSignedRoot(const ns::Data& der) {
    X509* cert = parseCertificateDer(der);
    if (!cert) return false;
    // X509_check_issued does not check the signature, so X509_verify must confirm it with the
    // certificate's own key. It can return a negative value on error, hence the comparison with 1.
    // The key from get0 is borrowed and must not be freed.
    const bool ok = X509_check_issued(cert, cert) == X509_V_OK && X509_verify(cert, X509_get0_pubkey(cert)) == 1;
    X509_free(cert);
    return ok;
}

// {kSecTrustSettingsResult: n}, a one-element array of it, or nothing (trust root).
std::optional<uint32_t> resultOf(const SecValue& settings) {
    const SecValue* dictionary = &settings;
    if (const SecArray* array = settings.array()) {
        if (array->size() != 1) return std::nullopt;
        dictionary = &array->front();
    }
    if (const ns::Value* v = dictionary->value(); v && v->isEmpty()) return kSecTrustSettingsResultTrustRoot;
    const SecDictionary* d = dictionary->dictionary();
    // A dictionary with any further key is refused rather than having that key ignored.
    if (!d || d->size() != 1) return std::nullopt;
    const SecValue* result = dictionary->find(kSecTrustSettingsResult);
    const ns::Value* number = result ? result->value() : nullptr;
    auto n = number && number->isInteger() ? number->int64Value() : std::nullopt;
    // Checked before the cast, which would turn -1 into 4294967295. Zero passes: the setter takes
    // it as a request to remove the entry.
    if (!n || *n < 0 || *n > 4) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace

namespace detail {

std::string sha1Hex(const ns::Data& bytes) {
    uint8_t digest[20];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha1(), nullptr);
    return hex(digest, sizeof digest);
}

TrustResults loadTrustResults() {
    TrustResults results;
    for (const auto& [hash, entry] : loadEntries()) results[hash] = entry.result;
    return results;
}

// Drops the settings of deleted certificates. Does nothing unless run as root with a trusted
// folder and the lock held.
void certificatesDeleted(const std::vector<ns::Data>& certificates) {
    if (geteuid() != 0 || !trustedFolder(systemKeychainFolder())) return;
    FileLock lock(adminTrustSettingsPath());
    if (!lock) return;
    Entries entries = loadEntries();
    bool changed = false;
    // erase stands left of the "||" so that it runs for every certificate, even once changed is
    // true.
    for (const auto& der : certificates) changed = entries.erase(sha1Hex(der)) > 0 || changed;
    if (changed) saveEntries(entries);
}

}  // namespace detail

std::string adminTrustSettingsPath() { return systemKeychainFolder() + "/AdminTrustSettings"; }

// Matches by the hash of the exact DER bytes. No value means no setting is stored, which differs
// from a stored deny or unspecified result.
std::optional<uint32_t> adminTrustResult(const ns::Data& certificateDer) {
    const Entries entries = loadEntries();
    auto it = entries.find(detail::sha1Hex(certificateDer));
    if (it == entries.end()) return std::nullopt;
    return it->second.result;
}

OSStatus SecTrustSettingsSetTrustSettings(const SecCertificateRef& certificate, SecTrustSettingsDomain domain,
                                          const SecValue& trustSettings) {
    if (!certificate || !SecCertificateCreateWithData(certificate->data())) return errSecParam;
    if (domain != kSecTrustSettingsDomainAdmin) return errSecUnimplemented;
    const auto result = resultOf(trustSettings);
    if (!result) return errSecParam;
    if (geteuid() != 0) return errAuthorizationDenied;
    // Only a self-signed root may be trusted as a root; other certificates need a different
    // result.
    if (*result == kSecTrustSettingsResultTrustRoot && !selfSignedRoot(certificate->data())) return errSecParam;
    const std::string folder = systemKeychainFolder();
    detail::makeFolders(folder);
    if (!detail::trustedFolder(folder)) return errSecIO;
    // Taken before loading, so that two processes cannot both start from the same entries and lose
    // one change. The folder must exist by now, as the settings path lies in it.
    detail::FileLock lock(adminTrustSettingsPath());
    if (!lock) return errSecIO;
    Entries entries = loadEntries();
    const std::string hash = detail::sha1Hex(certificate->data());
    // Removing an entry that is not there succeeds too, and the save still brings the anchor
    // folder into line.
    if (*result == kSecTrustSettingsResultInvalid)
        entries.erase(hash);
    else
        entries[hash] = Entry{*result, certificate->data()};
    return saveEntries(entries);
}

}  // namespace sec
