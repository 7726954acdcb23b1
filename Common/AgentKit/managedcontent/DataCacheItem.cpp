/*
 * Works out whether a cached item is in progress, valid, stale or expired, and ties a cache lock
 * to the life of an object. Expiration and revalidation dates are not stored: each query asks the
 * policy provider again and adds its tick spans to the modification date. Failures inside the
 * queries end in a trace line and a fallback value. The locked variant carries a callback that
 * gives the lock back, run by an explicit unlock or else by the destructor.
 */
#include "Common/AgentKit/managedcontent/DataCacheItem.h"

#include <exception>
#include <utility>

#include "Common/AgentKit/managedcontent/ErrorText.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::ManagedContent {

namespace {

// File and line come from the caller, so the trace points at the catch block and not at this
// helper.
void TraceUnexpected(const char* file, int line, const std::exception& error) {
    pk::CTrace::Trace('E', file, line, "Unexpected exception: %s", detail::ErrorText(error));
}

const char* LockTypeText(CDataCacheItem::LockType type) {
    return type == CDataCacheItem::LockType::Write ? "write" : "read";
}

}  // namespace

Clock SystemClock() {
    return [] { return pk::CUtcDateTime::Now(); };
}

std::string CDataCacheItem::DateText(const pk::CUtcDateTime& date) { return date.ToDotNetRoundTripString(); }

std::string CDataCacheItem::ItemMetadata::ToString() const {
    return "identifier: " + identifier + ", version: " + version + ", origin: " + origin +
           ", inProgress: " + (inProgress ? "1" : "0") + ", created: " + DateText(created) +
           ", modified: " + DateText(modified) + ", size: " + std::to_string(size);
}

std::string CDataCacheItem::DataStateExt::ToString(DataState state) {
    switch (state) {
        case DataState::Unknown:
            return "Unknown";
        case DataState::InProgress:
            return "InProgress";
        case DataState::Valid:
            return "Valid";
        case DataState::Stale:
            return "Stale";
        case DataState::Expired:
            return "Expired";
    }
    // Without a default label, a compiler that warns about unhandled enumerators can flag a newly
    // added state. A value cast from 7 ends here as "<7>".
    return "<" + std::to_string(static_cast<int32_t>(state)) + ">";
}

// An empty clock is replaced by the system clock, because calling an empty std::function throws.
CDataCacheItem::CDataCacheItem(ItemMetadata metadata, std::string dataFilePath,
                               std::shared_ptr<IItemCachePolicyProvider> cachePolicyProvider, Clock clock)
    : m_cachePolicyProvider(std::move(cachePolicyProvider)),
      m_metadata(std::move(metadata)),
      m_dataFilePath(std::move(dataFilePath)),
      m_clock(clock ? std::move(clock) : SystemClock()) {}

CDataCacheItem::~CDataCacheItem() = default;

// The clock is copied, so the source keeps a callable one. Its provider is gone, though, so
// GetState on the source gives Unknown.
CDataCacheItem::CDataCacheItem(CDataCacheItem&& other) noexcept
    : m_cachePolicyProvider(std::move(other.m_cachePolicyProvider)),
      m_metadata(std::exchange(other.m_metadata, ItemMetadata{})),
      m_dataFilePath(std::exchange(other.m_dataFilePath, std::string())),
      m_clock(other.m_clock) {}

CDataCacheItem& CDataCacheItem::operator=(CDataCacheItem&& other) noexcept {
    if (this != &other) {
        m_cachePolicyProvider = std::move(other.m_cachePolicyProvider);
        m_metadata = std::exchange(other.m_metadata, ItemMetadata{});
        m_dataFilePath = std::exchange(other.m_dataFilePath, std::string());
        m_clock = other.m_clock;
    }
    return *this;
}

qvstd::optional<ItemCacheDetails> CDataCacheItem::Details() const {
    // A missing provider throws, while an empty result means the policy does not know the item.
    // GetState turns the first into Unknown and the second into Expired.
    if (!m_cachePolicyProvider)
        throw pk::CInvalidOperationException("no item cache policy", __func__, __FILE__, __LINE__);
    return m_cachePolicyProvider->GetDetailsForItem(m_metadata.identifier);
}

qvstd::optional<pk::CUtcDateTime> CDataCacheItem::GetExpirationDate() const {
    try {
        const auto details = Details();
        if (!details) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
                pk::CTrace::Trace('V', __FILE__, __LINE__,
                                  "Cache item %s no longer exists -> return expiry date in the past.",
                                  m_metadata.identifier);
            return pk::CUtcDateTime::MinValue();
        }
        if (details->timeToDelete == 0) return {};
        // With modified at 12:00 and timeToDelete 36,000,000,000 ticks (one hour), the result is
        // 13:00.
        return m_metadata.modified + pk::CUtcDateTime::Ticks(details->timeToDelete);
    } catch (const std::exception& error) {
        TraceUnexpected(__FILE__, __LINE__, error);
    }
    // Reached only after a failure; the caller sees the same empty value as for an item that never
    // expires.
    return {};
}

qvstd::optional<pk::CUtcDateTime> CDataCacheItem::GetNextUpdateCheck() const {
    try {
        const auto details = Details();
        if (!details) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Cache item %s no longer exists -> no update check.",
                                  m_metadata.identifier);
            return {};
        }
        // Zero is no special case here, unlike timeToDelete: the check is then due at the
        // modification date itself.
        return m_metadata.modified + pk::CUtcDateTime::Ticks(details->timeToLive);
    } catch (const std::exception& error) {
        TraceUnexpected(__FILE__, __LINE__, error);
    }
    return {};
}

// The order of the tests ranks the states: in progress hides both dates, and expired wins over
// stale. Both limits are inclusive. For an item modified at 10:00 with one hour to live and 24
// hours to delete, 10:59 gives Valid, 11:00 Stale and 10:00 the next day Expired.
CDataCacheItem::DataState CDataCacheItem::StateAt(const qvstd::optional<pk::CUtcDateTime>& expiration,
                                                  const qvstd::optional<pk::CUtcDateTime>& nextUpdateCheck,
                                                  const pk::CUtcDateTime& now) const {
    if (m_metadata.inProgress) return DataState::InProgress;
    if (expiration && *expiration <= now) return DataState::Expired;
    if (!nextUpdateCheck) return DataState::Valid;
    return *nextUpdateCheck <= now ? DataState::Stale : DataState::Valid;
}

CDataCacheItem::DataState CDataCacheItem::GetState() const {
    try {
        // Tested before the provider is asked, so an item in progress says so even when the
        // provider is missing or fails.
        if (m_metadata.inProgress) return DataState::InProgress;
        // A failure inside either look-up is traced there and must still give Unknown here, so the provider
        // is asked directly rather than through the two getters that swallow it.
        const auto details = Details();
        qvstd::optional<pk::CUtcDateTime> expiration;
        qvstd::optional<pk::CUtcDateTime> nextUpdateCheck;
        if (!details) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
                pk::CTrace::Trace('V', __FILE__, __LINE__,
                                  "Cache item %s no longer exists -> return expiry date in the past.",
                                  m_metadata.identifier);
            // The lowest date is at or before any clock reading, so StateAt returns Expired and
            // never looks at the update check left empty here.
            expiration = pk::CUtcDateTime::MinValue();
        } else {
            if (details->timeToDelete != 0)
                expiration = m_metadata.modified + pk::CUtcDateTime::Ticks(details->timeToDelete);
            nextUpdateCheck = m_metadata.modified + pk::CUtcDateTime::Ticks(details->timeToLive);
        }
        return StateAt(expiration, nextUpdateCheck, m_clock());
    } catch (const std::exception& error) {
        TraceUnexpected(__FILE__, __LINE__, error);
    }
    return DataState::Unknown;
}

// The text grows piece by piece, so a failure keeps what was already appended. With the state, the
// provider is asked separately for the state and for each date.
std::string CDataCacheItem::GetDescription(bool withState) const {
    std::string text;
    try {
        text += "identifier: " + m_metadata.identifier;
        text += ", version: " + m_metadata.version;
        text += ", origin: " + m_metadata.origin;
        text += ", modificationDate: " + DateText(m_metadata.modified);
        text += ", size: " + std::to_string(m_metadata.size);
        if (withState) {
            text += ", state: " + DataStateExt::ToString(GetState());
            if (const auto expiration = GetExpirationDate()) text += ", expirationDate: " + DateText(*expiration);
            if (const auto check = GetNextUpdateCheck()) text += ", nextUpdateCheck: " + DateText(*check);
        }
    } catch (const std::exception& error) {
        TraceUnexpected(__FILE__, __LINE__, error);
    }
    return text;
}

CLockedCacheItem::CLockedCacheItem(CDataCacheItem item, LockType lockType, UnlockFunction unlockFunction)
    : CDataCacheItem(std::move(item)), m_unlockFunction(std::move(unlockFunction)), m_lockType(lockType) {}

// The base move takes only the base part, so the callback is still there to hand over. Setting it
// to null explicitly matters: a moved-from std::function has an unspecified value, and the
// source's destructor could otherwise unlock a second time.
CLockedCacheItem::CLockedCacheItem(CLockedCacheItem&& other) noexcept
    : CDataCacheItem(std::move(other)),
      m_unlockFunction(std::exchange(other.m_unlockFunction, nullptr)),
      m_lockType(other.m_lockType) {}

// An exception leaving a destructor would end the process, hence the catch. The base part is
// destroyed later, so the callback and the trace can still read the metadata.
CLockedCacheItem::~CLockedCacheItem() {
    try {
        Unlock();
    } catch (const std::exception& error) {
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Error trying to %s unlock cache item '%s': %s",
                          std::string(LockTypeText(m_lockType)), GetMetadata().identifier, detail::ErrorText(error));
    }
    m_unlockFunction = nullptr;
}

void CLockedCacheItem::Unlock() {
    if (!m_unlockFunction) return;
    // The callback is cleared only after it returns. If it throws, it stays set and the destructor
    // tries once more.
    m_unlockFunction(*this);
    m_unlockFunction = nullptr;
}

}  // namespace ak::ManagedContent
