// One item of the managed content data cache as the cache hands it out: its metadata record, the path of
// its data file, and the state the item cache policy gives it. CLockedCacheItem holds one of the cache's
// item locks for as long as it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common/AgentKit/managedcontent/ItemCachePolicy.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::ManagedContent {

// Where the cache, its items and the sweep read "now": the system clock unless a test gives its own.
using Clock = std::function<pk::CUtcDateTime()>;
Clock SystemClock();

class CDataCacheItem {
public:
    struct ItemMetadata {
        std::string identifier;  // as given when the item was created (case kept)
        std::string origin;
        std::string version;
        bool inProgress = false;
        pk::CUtcDateTime created = pk::CUtcDateTime::MinValue();
        pk::CUtcDateTime modified = pk::CUtcDateTime::MinValue();
        uint64_t size = 0;  // bytes of the data file as of the last data update

        // "identifier: …, version: …, origin: …, inProgress: 0|1, created: …, modified: …, size: …"
        std::string ToString() const;
        bool operator==(const ItemMetadata&) const = default;
    };

    enum class DataState : int32_t { Unknown = 0, InProgress = 1, Valid = 2, Stale = 3, Expired = 4 };
    struct DataStateExt {
        // The name of the state; "<n>" for any other value.
        static std::string ToString(DataState state);
    };

    enum class LockType : int32_t { Read = 0, Write = 1 };

    CDataCacheItem(ItemMetadata metadata, std::string dataFilePath,
                   std::shared_ptr<IItemCachePolicyProvider> cachePolicyProvider, Clock clock = SystemClock());
    virtual ~CDataCacheItem();
    CDataCacheItem(const CDataCacheItem&) = default;
    CDataCacheItem& operator=(const CDataCacheItem&) = default;
    // The source is left empty.
    CDataCacheItem(CDataCacheItem&& other) noexcept;
    CDataCacheItem& operator=(CDataCacheItem&& other) noexcept;

    const ItemMetadata& GetMetadata() const { return m_metadata; }
    const std::string& GetDataFilePath() const { return m_dataFilePath; }
    void SetMetadata(ItemMetadata metadata) { m_metadata = std::move(metadata); }

    // None of these throws: a failure is traced and gives empty, Unknown or the text built so far.
    // Empty when the item never expires; the lowest date when the policy no longer knows it.
    qvstd::optional<pk::CUtcDateTime> GetExpirationDate() const;
    qvstd::optional<pk::CUtcDateTime> GetNextUpdateCheck() const;
    DataState GetState() const;
    std::string GetDescription(bool withState) const;

    // Date text of trace lines and metadata files: seven fraction digits, "Z" for a UTC value.
    static std::string DateText(const pk::CUtcDateTime& date);

protected:
    // The state for a known expiration date and update check, at `now`.
    DataState StateAt(const qvstd::optional<pk::CUtcDateTime>& expiration,
                      const qvstd::optional<pk::CUtcDateTime>& nextUpdateCheck, const pk::CUtcDateTime& now) const;

private:
    // The policy's details of this item; throws when the item has no policy provider.
    qvstd::optional<ItemCacheDetails> Details() const;

    std::shared_ptr<IItemCachePolicyProvider> m_cachePolicyProvider;
    ItemMetadata m_metadata;
    std::string m_dataFilePath;
    Clock m_clock;
};

// An item and the lock its holder has on it. The item is locked exactly while the unlock function is
// present; moving the object moves the lock.
class CLockedCacheItem : public CDataCacheItem {
public:
    using UnlockFunction = std::function<void(const CDataCacheItem&)>;

    CLockedCacheItem(CDataCacheItem item, LockType lockType, UnlockFunction unlockFunction);
    CLockedCacheItem(CLockedCacheItem&& other) noexcept;
    CLockedCacheItem& operator=(CLockedCacheItem&&) = delete;
    CLockedCacheItem(const CLockedCacheItem&) = delete;
    CLockedCacheItem& operator=(const CLockedCacheItem&) = delete;
    // Releases the lock; a failure is traced, never passed on.
    ~CLockedCacheItem() override;

    // Releases the lock once. A failure is passed on and the lock counts as still held.
    void Unlock();
    bool IsLocked() const { return static_cast<bool>(m_unlockFunction); }
    LockType GetLockType() const { return m_lockType; }

private:
    UnlockFunction m_unlockFunction;
    LockType m_lockType;
};

}  // namespace ak::ManagedContent
