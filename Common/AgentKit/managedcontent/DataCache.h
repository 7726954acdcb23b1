// The managed content data cache: one data file and one JSON metadata file per item under one root
// folder, per-item reader/writer locks kept in memory, updates with a metadata backup and roll-back, and
// the sweep that removes expired and old items within a time budget.
//
//   root/data/<name>               the item's content
//   root/metadata/<name>.info      its metadata (name.info.old while an update runs)
//   root/tmp/                      temporary files, emptied at every construction
//
// <name> is the identifier lower-cased with every byte outside [A-Za-z0-9.-] (and a leading ".") written
// "#XX". Every file is its owner's alone from its first byte (created 0600, exclusively, never through a
// link); data and metadata files are replaced only by renames.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/managedcontent/DataCacheItem.h"
#include "Common/AgentKit/managedcontent/ItemCachePolicy.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::ManagedContent {

class CDataCache {
public:
    using ItemMetadata = CDataCacheItem::ItemMetadata;
    using LockType = CDataCacheItem::LockType;

    struct CachePolicy {
        uint64_t maxCacheSize = 0;      // bytes
        uint64_t minFreeDiskSpace = 0;  // bytes
    };
    // The policy's maximum in MiB as bytes (beyond 32 bits from 4096 MiB on).
    static constexpr uint64_t MaxCacheSizeFromMegabytes(uint32_t maxCacheSizeMB) {
        return uint64_t{maxCacheSizeMB} * 1'048'576u;
    }

    struct LockInfo {
        qvstd::optional<std::string> writeLock;         // id of the write lock held
        qvstd::optional<std::string> writeLockPending;  // id of a waiting writer; holds new readers back
        uint32_t readLockCount = 0;
        uint32_t pendingPropagations = 0;
        std::list<std::string> temporaryFiles;  // made under the current write lock, deleted with it
    };

    // Creates the folders (owner-only, group and others keep read and search) and empties tmp/; a
    // failure there fails the construction. The cache must outlive every locked item it hands out.
    CDataCache(std::string rootPath, CachePolicy cachePolicy,
               std::shared_ptr<IItemCachePolicyProvider> itemPolicyProvider, bool traceCacheAccess,
               Clock clock = SystemClock());
    virtual ~CDataCache();
    CDataCache(const CDataCache&) = delete;
    CDataCache& operator=(const CDataCache&) = delete;

    // The identifier with A-Z lower-cased: the key of the locks and of every comparison.
    static std::string NormalizeItemIdentifier(const std::string& identifier);
    // The item's file name. An empty identifier throws pk::CArgumentException.
    static std::string NormalizedItemFilename(const std::string& identifier);
    // (data file path, metadata file path).
    std::pair<std::string, std::string> GetCacheFilePaths(const std::string& identifier) const;
    static std::string GetLockInfoDescription(const LockInfo& info);

    void UpdateCachePolicy(CachePolicy cachePolicy);
    CachePolicy GetCachePolicy() const;

    // Opens the item under a write lock, creating it (in progress, empty data) when it is new, when its
    // metadata is unreadable or when it came from another origin. Throws pk::CTimeoutException when the
    // lock is not granted by the deadline.
    CLockedCacheItem FindOrCreate(const std::string& identifier, const std::string& origin,
                                  const pk::CUtcDateTime& deadline);
    // New data for a write-locked item: moved (or copied) over its data file; clears the in-progress flag.
    void UpdateCacheItem(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                         const std::string& newDataFile, bool move, const pk::CUtcDateTime& lastUpdate);
    void UpdateMetadata(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                        const qvstd::optional<bool>& inProgress, const qvstd::optional<pk::CUtcDateTime>& lastUpdate);
    // A new empty private file in tmp/, deleted when the item's write lock is released.
    std::string CreateTemporaryDataFilePath(CLockedCacheItem& item);
    // A new empty private file in tmp/ that the caller removes (or the next construction does).
    std::string CreateTemporaryFile(const std::string& prefix);

    // Every item on disk with its metadata file path; an unreadable one is listed with its file name as
    // identifier, size 0 and the lowest dates.
    std::vector<std::pair<CDataCacheItem, std::string>> GetAllCacheItems() const;
    uint64_t CalculateTotalCacheSize() const;
    void UpdateTotalCacheSize(int64_t delta);
    uint64_t GetTotalCacheSize() const;

    // The lowest deadline means no wait, the highest none; a free item is granted even past the deadline.
    bool TryLockItem(const std::string& identifier, LockType lockType, const pk::CUtcDateTime& deadline);
    // Throws pk::CInvalidOperationException when no such lock is held.
    void UnlockItem(const std::string& identifier, LockType lockType);

    // Removes the expired items not in use and, while fewer than the goal's bytes are freed, the oldest
    // others. bytesToFree 0 takes the goal from the policy and the volume. Returns the bytes freed.
    uint64_t SweepCache(const pk::CUtcDateTime& deadline, uint64_t bytesToFree);

    // The metadata file's JSON text and back. Reading fails with pk::CJsonException when "identifier" is
    // missing or a member has the wrong type.
    static ItemMetadata ParseItemMetadata(const std::string& text);
    static std::string SerializeItemMetadata(const ItemMetadata& metadata);
    // Reads a metadata file whose identifier must match (pk::CNotSupportedException otherwise).
    static ItemMetadata ReadItemMetadataFromFile(const std::string& identifier, const std::string& path);
    static void WriteMetadataToFile(const ItemMetadata& metadata, const std::string& path);

private:
    void CreateParentFolder(const std::string& path) const;
    // Writes the record as WriteMetadataToFile does; the file's size. With `makeFolder`, a missing folder is
    // made (CreateParentFolder) when the file cannot be created for want of it.
    uint64_t WriteMetadata(const ItemMetadata& metadata, const std::string& path, bool makeFolder = false) const;
    std::string AssertTempFolder();
    // A new private file in tmp/ named `name` and a UUID. tmp/ is looked at only when the file cannot be made,
    // and made again when it is gone; `itemsLock`, when given, is held on entry and is released meanwhile.
    std::string NewTemporaryFile(const std::string& name, std::unique_lock<std::mutex>* itemsLock);
    void _UpdateTotalCacheSize(int64_t delta);
    // What one look at a new data file told: its size and mode.
    struct NewDataFacts {
        uint64_t size = 0;
        unsigned mode = 0;
    };
    void _UpdateCacheItem(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                          const qvstd::optional<bool>& inProgress, const qvstd::optional<pk::CUtcDateTime>& lastUpdate,
                          const qvstd::optional<std::string>& newDataFile, bool move, NewDataFacts facts);
    void StoreDataFile(const std::string& newDataFile, const std::string& dataFilePath, bool move, unsigned mode) const;
    bool _LockItem(std::unique_lock<std::mutex>& itemsLock, const std::string& identifier, LockType lockType,
                   const pk::CUtcDateTime& deadline);
    void _UnlockItem(const std::string& identifier, LockType lockType);
    bool Tracing() const;

    const std::string m_rootPath;
    const std::string m_dataFolder;
    const std::string m_metadataFolder;
    const std::string m_tempFolder;
    CachePolicy m_cachePolicy;
    mutable std::mutex m_policyMutex;
    const std::shared_ptr<IItemCachePolicyProvider> m_itemPolicyProvider;
    const bool m_traceCacheAccess;
    const Clock m_clock;
    mutable std::mutex m_itemsMutex;
    std::map<std::string, LockInfo> m_lockTable;
    uint64_t m_totalCacheSize = 0;
};

}  // namespace ak::ManagedContent
