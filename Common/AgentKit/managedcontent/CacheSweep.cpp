// The sweep of the data cache: expired items always go, the least recently modified others while the
// cache is over its size or the volume under its free space.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "Common/AgentKit/managedcontent/DataCache.h"
#include "Common/AgentKit/managedcontent/ErrorText.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Volume.h"

namespace ak::ManagedContent {

namespace {

// uint64_t is not the same type on all platforms; the cast makes the arguments match %llu
// everywhere.
unsigned long long Bytes(uint64_t value) { return static_cast<unsigned long long>(value); }

// Asked before each verbose line so that the descriptions and date texts are not built when nobody
// reads them.
bool Verbose() { return pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose); }

// One listed item in sweep order. The expiration date is asked once: the policy may change while the
// sweep runs, and an order that changes during the sort is no order.
struct SweepEntry {
    // Position in the listed items. Only these small entries are sorted; the items stay in place,
    // so the index remains valid.
    size_t index = 0;
    qvstd::optional<pk::CUtcDateTime> expiration;
    // Judged once against the start of the sweep, which keeps the sort order fixed even if an item
    // expires while the sweep runs.
    bool expired = false;
    pk::CUtcDateTime key;  // the expiration date of an expired item, else its last modification
};

}  // namespace

// Works in three steps: set a goal in bytes, order the items, then delete until the goal is met
// and no expired item is next. A non-zero bytesToFree replaces the goal derived from the policy.
// Returns the bytes actually freed, which may be less than the goal or, since whole items go,
// more.
uint64_t CDataCache::SweepCache(const pk::CUtcDateTime& deadline, uint64_t bytesToFree) {
    using pk::io::CFile;

    const CachePolicy policy = GetCachePolicy();
    const uint64_t available = pk::io::CVolume::GetSpaceOnVolume(m_rootPath).available;
    const uint64_t totalBefore = GetTotalCacheSize();

    uint64_t goal = bytesToFree;
    if (goal == 0) {
        // Each difference is taken only when it is positive, because unsigned subtraction would
        // otherwise wrap to a huge goal.
        const uint64_t forSpace = policy.minFreeDiskSpace > available ? policy.minFreeDiskSpace - available : 0;
        const uint64_t forSize = totalBefore > policy.maxCacheSize ? totalBefore - policy.maxCacheSize : 0;
        // The larger need is enough, as each deleted byte serves both. With 300 bytes available, a
        // minimum of 500, a cache of 1000 and a limit of 900, the needs are 200 and 100, and the
        // goal is 200.
        goal = std::max(forSpace, forSize);
    }
    if (Verbose())
        pk::CTrace::Trace(
            'V', __FILE__, __LINE__,
            "Starting cache sweep for %llu bytes%s. Max cache size: %llu bytes, current cache size: %llu "
            "bytes, disk space: %llu, min. free space: %llu, timeout: %s",
            Bytes(goal), std::string(bytesToFree != 0 ? " (explicitly requested)" : ""), Bytes(policy.maxCacheSize),
            Bytes(totalBefore), Bytes(available), Bytes(policy.minFreeDiskSpace),
            deadline == pk::CUtcDateTime::MaxValue() ? std::string("none") : CDataCacheItem::DateText(deadline));

    auto items = GetAllCacheItems();
    // Taken after the listing, so the time spent reading the items counts against the deadline.
    const pk::CUtcDateTime start = m_clock();
    if (deadline <= start) {
        if (Verbose())
            pk::CTrace::Trace('V', __FILE__, __LINE__,
                              "Aborting cache sweep, because timeout has been reached. Nothing swept.");
        return 0;
    }

    std::vector<SweepEntry> order;
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SweepEntry entry;
        entry.index = i;
        entry.expiration = items[i].first.GetExpirationDate();
        entry.expired = entry.expiration && *entry.expiration <= start;
        entry.key = entry.expired ? *entry.expiration : items[i].first.GetMetadata().modified;
        order.push_back(std::move(entry));
    }
    // Expired items come first, the longest expired in front; the rest follow by last
    // modification, oldest first. The stop condition in the loop relies on expired items being at
    // the front.
    std::sort(order.begin(), order.end(), [](const SweepEntry& a, const SweepEntry& b) {
        if (a.expired != b.expired) return a.expired;
        return a.key < b.key;
    });

    uint64_t freed = 0;
    uint32_t removed = 0;
    for (const SweepEntry& entry : order) {
        const pk::CUtcDateTime now = m_clock();
        // The time is checked between items only, so a deletion under way may run past the
        // deadline.
        if (deadline <= now) {
            if (Verbose())
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Aborting cache sweep, because timeout has been reached.");
            break;
        }
        // Once the goal is met the loop still goes through expired items and ends at the first one
        // that is not. With a goal of 0 this holds from the start, so only expired items are
        // removed.
        if (freed >= goal && !(entry.expiration && *entry.expiration <= now)) {
            if (Verbose())
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Stopping sweep: %s.",
                                  std::string(goal != 0 ? "enough disk space freed and no more expired items"
                                                        : "no more expired items"));
            break;
        }
        const auto& [item, metadataPath] = items[entry.index];
        const std::string& identifier = item.GetMetadata().identifier;
        // An item that cannot be locked is skipped and adds nothing to `freed`; the sweep makes up
        // for it with later items.
        if (!TryLockItem(identifier, LockType::Write, pk::CUtcDateTime::MinValue())) {
            if (Verbose())
                pk::CTrace::Trace('V', __FILE__, __LINE__,
                                  "Not sweeping item '%s' (%llu bytes of data), because it is currently in use [%s]",
                                  identifier, Bytes(item.GetMetadata().size), item.GetDescription(false));
            continue;
        }
        try {
            uint64_t itemBytes = 0;
            // The data file may be missing, in which case only the metadata file counts. Sizes are
            // read before the deletion, while the files still exist.
            if (CFile::Exists(item.GetDataFilePath())) {
                itemBytes += CFile::GetSize(item.GetDataFilePath());
                CFile::Delete(item.GetDataFilePath(), true);
            }
            itemBytes += CFile::GetSize(metadataPath);
            CFile::Delete(metadataPath, true);
            if (Verbose())
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Removed item '%s' - %llu bytes freed [%s]", identifier,
                                  Bytes(itemBytes), item.GetDescription(false));
            freed += itemBytes;
            ++removed;
            // The running total is lowered by the same amount that was added to `freed`; the cast
            // to a signed type makes the negative change possible.
            UpdateTotalCacheSize(-static_cast<int64_t>(itemBytes));
        } catch (const std::exception& error) {
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error removing cache item '%s': %s", identifier,
                              detail::ErrorText(error));
        }
        // Outside the try above, so the lock is given back even when a deletion failed. A failed
        // unlock is traced and does not stop the sweep either.
        try {
            UnlockItem(identifier, LockType::Write);
        } catch (const std::exception& error) {
            pk::CTrace::Trace('W', __FILE__, __LINE__, "Error removing cache item '%s': %s", identifier,
                              detail::ErrorText(error));
        }
    }

    const uint64_t total = GetTotalCacheSize();
    if (Verbose())
        pk::CTrace::Trace('V', __FILE__, __LINE__,
                          "Cache sweep done: swept a total of %u files - %llu bytes of disk space freed, total cache "
                          "size is %llu bytes",
                          removed, Bytes(freed), Bytes(total));
    // The second warning matters mostly for explicit requests: freeing 10 bytes of a 1000 byte
    // cache meets that goal but leaves 990, still over a limit of 900.
    if (freed < goal)
        pk::CTrace::Trace('W', __FILE__, __LINE__,
                          "Could not free enough disk space: wanted to free %llu bytes, actually freed %llu bytes",
                          Bytes(goal), Bytes(freed));
    else if (total > policy.maxCacheSize)
        pk::CTrace::Trace('W', __FILE__, __LINE__,
                          "After sweep: total cache size is %llu bytes, max cache size is %llu bytes", Bytes(total),
                          Bytes(policy.maxCacheSize));
    return freed;
}

}  // namespace ak::ManagedContent
