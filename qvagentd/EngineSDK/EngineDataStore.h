// EngineDataStore: protection of engines' values and their data store. The daemon encrypts for engines
// without handing out keys: each value gets its own random key text, held in the encryption context store
// while the daemon runs, and written into the item index when the value is stored. An item is a file of
// ciphertext under "<data folder>/<store name>/", named anew at every write; its index entry in the secure
// store ("<key text> @ <file name>" under store name + item key) is what makes it survive restarts.
//
// Every operation answers the engine SDK reply dictionary. Plain bytes and credentials stay in memory that
// is wiped when freed, and nothing of a value or a key text reaches a log line.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/PlatformKit/core/Credential.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/EngineSDK/EncryptionContextStore.h"

// Where the index entries live; the daemon's is store 1 of the secure store, which lower-cases its keys.
class EngineItemIndex {
public:
    virtual ~EngineItemIndex() = default;
    virtual std::optional<std::string> value(const std::string& key) = 0;
    // False when the entry did not take (the store refused or could not be reached).
    virtual bool setValue(const std::string& value, const std::string& key) = 0;
    virtual void remove(const std::string& key) = 0;
    // The text that every key naming the same entry shares (the index's own folding of keys), or none when
    // the index cannot tell for this key. The default tells for none.
    virtual std::optional<std::string> entryName(const std::string& key) const;

    // Store 1 of the secure store through KeyValueIPCManager. A write the store refuses or does not answer
    // is read back, so that one that took effect all the same counts as written.
    static std::shared_ptr<EngineItemIndex> secureStore();
};

class AgentContext;

class EngineDataStore {
public:
    // Writes the file atomically with mode 0600; false on any failure.
    using FileWriter = std::function<bool(const ns::Data& bytes, const std::filesystem::path& path)>;

    struct Parts {
        std::function<std::optional<std::string>()> dataFolder;
        std::shared_ptr<EngineItemIndex> index;
        std::shared_ptr<EncryptionContextStore> contexts;
        FileWriter writeFile;
    };
    // The Foundation's atomic writer, mode 0600.
    static FileWriter atomicWriter();
    // The daemon's: the data folder of `context`'s installation (the context outlives the store), the secure
    // store's index, a context store of its own, the atomic writer.
    static Parts platformParts(const AgentContext& context);

    // Throws std::invalid_argument when `parts` lacks a member.
    explicit EngineDataStore(Parts parts);

    ns::Dictionary protect(const ns::Data& plain) const;
    ns::Dictionary unprotect(const ns::Data& cipher, const ns::Data& context) const;
    ns::Dictionary set(const std::string& store, const std::string& key, const ns::Data& cipher,
                       const ns::Data& context) const;
    ns::Dictionary get(const std::string& store, const std::string& key) const;
    ns::Dictionary remove(const std::string& store, const std::string& key) const;
    // The credential's user name and password, each protected under a key text of its own.
    ns::Dictionary protectCredential(const pk::CCredential& credential) const;

    EncryptionContextStore& contexts() const { return *parts_.contexts; }

    // A store name is a relative path of plain components; nothing else names a folder of this store.
    static bool validStoreName(const std::string& store);
    // An entry's file name is one plain component; the entry's key text and file name, or none.
    static std::optional<std::pair<std::string, std::string>> splitEntry(const std::string& entry);
    // The largest item file read back.
    static constexpr std::size_t kMaxItemSize = 64u * 1024 * 1024;

private:
    std::optional<std::filesystem::path> storeFolder(const std::string& store) const;
    bool removeItemFile(const std::filesystem::path& folder, const std::string& fileName) const;
    // The entry a set replaces: as this store last wrote it, else read from the index.
    std::optional<std::string> currentFileName(const std::string& indexKey) const;
    // After an index write took effect: the item's file name.
    void remember(const std::string& indexKey, const std::string& fileName) const;
    void forget(const std::string& indexKey) const;

    Parts parts_;
    // Item file names by the index's entry name, as this store wrote them (written entries only: a read
    // racing a set could put an older name back). Bounded; a miss reads the index.
    mutable std::mutex writtenLock_;
    mutable std::map<std::string, std::string> written_;
    static constexpr std::size_t kMaxWritten = 65536;
    static constexpr std::size_t kMaxWrittenName = 1024;
};
