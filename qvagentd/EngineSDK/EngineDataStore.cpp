/*
 * Encrypts values for engines and keeps the ciphertext in files, each found through an index entry
 * that holds a key text and a file name. protect yields ciphertext and a context; set trades that
 * context for its key text, then writes the file and the entry; get reads both back and answers
 * the ciphertext under a new context, which unprotect accepts. set and unprotect therefore need
 * the context store that issued the context. The written_ map, under its own lock, remembers file
 * names from index writes that took effect, so set can tell which file it replaces.
 */
#include "qvagentd/EngineSDK/EngineDataStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/CryptoUtilities.h"

namespace {

constexpr int32_t kIndexStore = 1;
constexpr std::string_view kSeparator = " @ ";
constexpr const char* kNoSuchItem = "No such item";
constexpr const char* kUnexpected = "Unexpected error";
constexpr const char* kFolderFailed = "Engine data store folder could not be created";
constexpr const char* kWriteFailed = "Write encrypted data failed";
constexpr const char* kKeyRetrievalFailed = "Encryption Key retrieval failed";

// The cipher functions take std::string and ns::Data; these copies are wiped before they are freed.
struct WipedText {
    std::string text;
    explicit WipedText(const EncryptionContextStore::KeyText& key) : text(key.begin(), key.end()) {}
    // Runs on every way out of the scope, an exception included, so the holders are kept in the
    // smallest block that needs the key.
    ~WipedText() { qvstd::details::SecureZero(text.data(), text.size()); }
    // Not copyable, so no second holder of the key text arises by accident.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
};

struct WipedData {
    ns::Data bytes;
    explicit WipedData(ns::Data data) : bytes(std::move(data)) {}
    ~WipedData() { qvstd::details::SecureZero(bytes.data(), bytes.size()); }
    WipedData(const WipedData&) = delete;
    WipedData& operator=(const WipedData&) = delete;
};

// A UUID's text has only hex digits and hyphens, so it can stand before kSeparator in an index
// entry without adding a separator of its own.
EncryptionContextStore::KeyText newKeyText() {
    const std::string text = ns::UUID::random().UUIDString();
    return EncryptionContextStore::KeyText(text.begin(), text.end());
}

// Keeps a name from leaving its folder. A NUL is refused too, since the system calls would end the
// path there and act on another name than the one checked.
bool plainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The whole file when it is a regular file (a link is not followed) of at most `limit` bytes.
std::optional<ns::Data> readRegularFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type can
    // only be checked once the descriptor exists.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<ns::Data> result;
    struct stat info {};
    // The check is made on the open descriptor, so it describes the very file that is read, and
    // the size is held to the limit before memory is taken for it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= limit) {
        ns::Data bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        bool failed = false;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // An end of file before the expected size is no failure: if fstat said 100 bytes and
            // only 60 come, the result is those 60. A read error gives none.
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!failed) {
            bytes.resize(done);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

class SecureStoreIndex final : public EngineItemIndex {
public:
    std::optional<std::string> value(const std::string& key) override {
        return KeyValueIPCManager::valueForKey(key, kIndexStore);
    }
    bool setValue(const std::string& value, const std::string& key) override {
        if (KeyValueIPCManager::trySetValue(value, key, kIndexStore)) return true;
        // No answer does not say that nothing was written.
        return KeyValueIPCManager::valueForKey(key, kIndexStore) == value;
    }
    void remove(const std::string& key) override { KeyValueIPCManager::remove(key, kIndexStore); }
    // The secure store lower-cases keys with Unicode's full case folding; only ASCII is folded here, and a
    // key beyond it may fold onto any other.
    std::optional<std::string> entryName(const std::string& key) const override {
        if (!isAscii(key)) return std::nullopt;
        // "Item-A" and "item-a" both give "item-a", as they name one entry in the secure store.
        std::string lowered = key;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lowered;
    }
};

}  // namespace

// With this default, currentFileName goes to the index each time, and remember and forget only
// clear the map.
std::optional<std::string> EngineItemIndex::entryName(const std::string&) const { return std::nullopt; }

std::shared_ptr<EngineItemIndex> EngineItemIndex::secureStore() { return std::make_shared<SecureStoreIndex>(); }

// Each call makes a new context store, so contexts issued by a data store built from one result
// are unknown to a data store built from another.
EngineDataStore::Parts EngineDataStore::platformParts(const AgentContext& context) {
    return Parts{[&context] { return context.configuration().dataFolder(); }, EngineItemIndex::secureStore(),
                 std::make_shared<EncryptionContextStore>(), atomicWriter()};
}

EngineDataStore::FileWriter EngineDataStore::atomicWriter() {
    return [](const ns::Data& bytes, const std::filesystem::path& path) {
        return ns::writeDataToFileAtomically(bytes, path, nullptr, 0600);
    };
}

EngineDataStore::EngineDataStore(Parts parts) : parts_(std::move(parts)) {
    // The methods use index, contexts and writeFile without checking them again, so a missing part
    // must fail here.
    if (!parts_.dataFolder || !parts_.index || !parts_.contexts || !parts_.writeFile)
        throw std::invalid_argument("The engines' data store was made without its folder, index, contexts or writer");
}

// Checks the name piece by piece between slashes. "a/b" passes as "a" and "b"; "a//b" and "a/"
// fail on an empty piece, and "a/../b" fails on "..".
bool EngineDataStore::validStoreName(const std::string& store) {
    if (store.empty() || store.front() == '/') return false;
    std::string_view rest(store);
    while (true) {
        const auto slash = rest.find('/');
        if (!plainComponent(rest.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// "K @ F" has its separator at 1, which gives "K" and, from position 4, "F". A second separator
// makes the split ambiguous, so such an entry gives none. The file name is not checked here;
// whoever opens or deletes the file does that with plainComponent.
std::optional<std::pair<std::string, std::string>> EngineDataStore::splitEntry(const std::string& entry) {
    const auto at = entry.find(kSeparator);
    if (at == std::string::npos) return std::nullopt;
    if (entry.find(kSeparator, at + kSeparator.size()) != std::string::npos) return std::nullopt;
    return std::make_pair(entry.substr(0, at), entry.substr(at + kSeparator.size()));
}

std::optional<std::filesystem::path> EngineDataStore::storeFolder(const std::string& store) const {
    if (!validStoreName(store) || !parts_.dataFolder) return std::nullopt;
    const auto data = parts_.dataFolder();
    if (!data || data->empty()) return std::nullopt;
    // Appending an absolute path would replace the data folder instead of extending it, which is
    // why validStoreName refuses a leading slash. The folder may not exist yet.
    return std::filesystem::path(*data) / store;
}

bool EngineDataStore::removeItemFile(const std::filesystem::path& folder, const std::string& fileName) const {
    if (!plainComponent(fileName)) return false;
    const std::filesystem::path path = folder / fileName;
    struct stat info {};
    // lstat looks at the name itself, so a link or a folder under the item's name is left alone
    // and reported as not removed.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

std::optional<std::string> EngineDataStore::currentFileName(const std::string& indexKey) const {
    if (const auto name = parts_.index->entryName(indexKey)) {
        // The lock covers only the map lookup and is released before the index is asked, so a slow
        // index does not hold up other callers.
        std::lock_guard lock(writtenLock_);
        if (const auto found = written_.find(*name); found != written_.end()) return found->second;
    }
    const auto entry = parts_.index->value(indexKey);
    if (!entry) return std::nullopt;
    // An entry that does not split names no file, so set overwrites the entry and deletes nothing.
    const auto parts = splitEntry(*entry);
    if (!parts) return std::nullopt;
    return parts->second;
}

void EngineDataStore::remember(const std::string& indexKey, const std::string& fileName) const {
    const auto name = parts_.index->entryName(indexKey);
    std::lock_guard lock(writtenLock_);
    // A key the index cannot name may have changed any remembered entry.
    if (!name) return written_.clear();
    // Nothing stale can be left by returning here, since a name this long never got into the map.
    if (name->size() > kMaxWrittenName) return;  // never remembered: always read
    // A new name arriving at a full map empties it first; rewriting a name already there does not.
    // What is lost costs only an index read at the next set.
    if (written_.size() >= kMaxWritten && written_.find(*name) == written_.end()) written_.clear();
    written_[*name] = fileName;
}

void EngineDataStore::forget(const std::string& indexKey) const {
    const auto name = parts_.index->entryName(indexKey);
    std::lock_guard lock(writtenLock_);
    if (!name) return written_.clear();
    // The next set of this item then learns the old file name from the index.
    written_.erase(*name);
}

ns::Dictionary EngineDataStore::protect(const ns::Data& plain) const {
    const EncryptionContextStore::KeyText keyText = newKeyText();
    std::optional<ns::Data> cipher;
    {
        const WipedText key(keyText);
        cipher = encryptData(plain, key.text);
    }
    if (!cipher) return enginesdk::failureReply(1, "Data encryption failed");
    // Added only after encryption succeeded, because each new context may push the oldest one out
    // of the bounded store.
    ns::Data context = parts_.contexts->addEncryptionKey(keyText);
    return enginesdk::successReply("Item Stored", {{RDK_EncContext, ns::Value(std::move(context))},
                                                   {RDK_ProtectedDataValue, ns::Value(std::move(*cipher))}});
}

ns::Dictionary EngineDataStore::unprotect(const ns::Data& cipher, const ns::Data& context) const {
    // Looking the key text up does not use it up, so the same context can decrypt again for as
    // long as the store holds it.
    const auto keyText = parts_.contexts->retrieveEncryptionKey(context);
    if (!keyText) return enginesdk::failureReply(1, kKeyRetrievalFailed);
    std::optional<ns::Data> plain;
    {
        const WipedText key(*keyText);
        plain = decryptData(cipher, key.text);
    }
    if (!plain) return enginesdk::failureReply(1, "Data decryption failed");
    WipedData wiped(std::move(*plain));
    return enginesdk::successReply("Item Retrieved", {{RDK_DataValue, ns::Value(wiped.bytes)}});
}

// The entry is removed before the file, so a failure in between cannot leave an entry naming a
// deleted file. When the file cannot be removed, the reply is a failure although the entry's
// removal was already requested.
ns::Dictionary EngineDataStore::remove(const std::string& store, const std::string& key) const {
    const auto folder = storeFolder(store);
    if (!folder) return enginesdk::failureReply(1, kNoSuchItem);
    const std::string indexKey = store + key;
    const auto entry = parts_.index->value(indexKey);
    if (!entry) return enginesdk::failureReply(1, kNoSuchItem);
    parts_.index->remove(indexKey);
    forget(indexKey);  // the client does not say whether the removal took
    const auto parts = splitEntry(*entry);
    // The broken entry has been dropped by now, but without a file name there is no file to
    // delete.
    if (!parts) return enginesdk::failureReply(1, kUnexpected);
    if (!removeItemFile(*folder, parts->second)) return enginesdk::failureReply(1, "Failed to remove data item");
    return enginesdk::successReply("Data item removed");
}

ns::Dictionary EngineDataStore::set(const std::string& store, const std::string& key, const ns::Data& cipher,
                                    const ns::Data& context) const {
    const auto folder = storeFolder(store);
    if (!folder) return enginesdk::failureReply(1, kFolderFailed);
    // A context the store no longer knows would leave an entry no read can decrypt: the old item stays.
    const auto keyText = parts_.contexts->retrieveEncryptionKey(context);
    if (!keyText) return enginesdk::failureReply(1, kKeyRetrievalFailed);
    std::error_code error;
    // Others keep only the search bit on the data folder's folders (a store name may hold several).
    try {
        pk::io::CDirectory::Create(folder->string());
    } catch (const std::exception&) {
        return enginesdk::failureReply(1, kFolderFailed);
    }
    // symlink_status does not follow a link, so a link in place of the last folder is refused. The
    // error_code overload turns a failed lookup into a plain no instead of an exception.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(*folder, error)))
        return enginesdk::failureReply(1, kFolderFailed);

    // The old item goes only once the new one is in place, so a failure keeps it readable.
    const std::string fileName = ns::UUID::random().UUIDString();
    const std::filesystem::path path = *folder / fileName;
    if (!parts_.writeFile(cipher, path)) {
        // Clears whatever a failed write may have left under the new name; when there is nothing,
        // the call merely returns false.
        removeItemFile(*folder, fileName);
        return enginesdk::failureReply(1, kWriteFailed);
    }
    const std::string indexKey = store + key;
    // Must come before setValue, after which the index would answer with the new file name and the
    // old file could no longer be found.
    const auto oldFileName = currentFileName(indexKey);
    bool indexed = false;
    {
        WipedText entry(*keyText);
        entry.text.append(kSeparator).append(fileName);
        indexed = parts_.index->setValue(entry.text, indexKey);
    }
    if (!indexed) {
        // After a failed write the entry's state is uncertain, so the remembered name is dropped
        // and the next set reads the index.
        forget(indexKey);
        removeItemFile(*folder, fileName);
        return enginesdk::failureReply(1, kWriteFailed);
    }
    remember(indexKey, fileName);
    // The comparison keeps the file just written from being deleted as the old one. A failed
    // removal is ignored, because the new item is already in place and readable.
    if (oldFileName && *oldFileName != fileName) removeItemFile(*folder, *oldFileName);
    return enginesdk::successReply("Item Stored");
}

// Decrypts nothing: the engine gets the ciphertext and a context for the stored key text, to be
// passed to unprotect. Since the key text comes from the index entry, this also works for items
// written before a restart.
ns::Dictionary EngineDataStore::get(const std::string& store, const std::string& key) const {
    const auto folder = storeFolder(store);
    if (!folder) return enginesdk::failureReply(1, kNoSuchItem);
    const auto entry = parts_.index->value(store + key);
    if (!entry) return enginesdk::failureReply(1, kNoSuchItem);
    const auto parts = splitEntry(*entry);
    if (!parts) return enginesdk::failureReply(1, kUnexpected);
    std::optional<ns::Data> cipher;
    // The name comes out of the index, so it is checked before it is joined to the folder. A file
    // above kMaxItemSize, 67108864 bytes, is answered like a missing one.
    if (plainComponent(parts->second)) cipher = readRegularFile(*folder / parts->second, kMaxItemSize);
    if (!cipher) return enginesdk::failureReply(1, "No data found");
    const EncryptionContextStore::KeyText keyText(parts->first.begin(), parts->first.end());
    // Each successful get registers a context of its own, even for the same item, and so takes
    // another place in the bounded context store.
    ns::Data context = parts_.contexts->addEncryptionKey(keyText);
    return enginesdk::successReply("Item retrieved", {{RDK_ProtectedDataValue, ns::Value(std::move(*cipher))},
                                                      {RDK_EncContext, ns::Value(std::move(context))}});
}

ns::Dictionary EngineDataStore::protectCredential(const pk::CCredential& credential) const {
    // Both parts are required; a credential with only a user name or only a password is refused
    // before anything is encrypted.
    if (credential.userName.empty() || credential.password.empty())
        return enginesdk::failureReply(1, "Failed to get credentials");
    struct Protected {
        ns::Data cipher;
        ns::Data context;
    };
    // Called once for each text, so the user name and the password get separate key texts and
    // contexts, and a successful call takes two places in the context store.
    auto protectText = [&](const qvstd::zeromemory_string& text) -> std::optional<Protected> {
        const WipedData plain(ns::Data(text.begin(), text.end()));
        const EncryptionContextStore::KeyText keyText = newKeyText();
        std::optional<ns::Data> cipher;
        {
            const WipedText key(keyText);
            cipher = encryptData(plain.bytes, key.text);
        }
        if (!cipher) return std::nullopt;
        return Protected{std::move(*cipher), parts_.contexts->addEncryptionKey(keyText)};
    };
    auto user = protectText(credential.userName);
    auto password = protectText(credential.password);
    // One failed encryption refuses the whole credential, so an engine never receives half of it.
    if (!user || !password) return enginesdk::failureReply(1, "Failed to get credentials");
    return enginesdk::successReply("Found credential",
                                   {{RDK_ProtectedPasswordData, ns::Value(std::move(password->cipher))},
                                    {RDK_ProtectedPasswordContext, ns::Value(std::move(password->context))},
                                    {RDK_ProtectedUserNameData, ns::Value(std::move(user->cipher))},
                                    {RDK_ProtectedUserNameContext, ns::Value(std::move(user->context))}});
}
