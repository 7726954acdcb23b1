#pragma once
// pk::CAtomicDataCache: the portable front of the queued line file that keeps telemetry events until the
// next report. Appends return at once; a read waits for the appends queued before it. Only the daemon's
// process touches the file; the platform's queue behind it is bound at link time, and a test hands its own
// queue to what it builds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Json.h"

namespace pk {

enum class DataCacheType : int32_t {
    Telemetry = 0,
};

// The queue behind a cache: one JSON text per entry, kept in the order written.
class IDataCacheBackend {
public:
    virtual void Write(const std::string& text) = 0;
    // Every entry in order; the destructive read empties the store in the same step.
    virtual std::vector<std::string> Read(bool destructive) = 0;

protected:
    ~IDataCacheBackend() = default;
};

// The platform's queue; defined by the platform binding.
IDataCacheBackend& PlatformDataCacheBackend(DataCacheType type);

class CAtomicDataCache {
public:
    // The platform's queue of the type.
    explicit CAtomicDataCache(DataCacheType type);
    // The queue given, which outlives the cache.
    explicit CAtomicDataCache(IDataCacheBackend& backend);
    ~CAtomicDataCache();
    CAtomicDataCache(const CAtomicDataCache&) = delete;
    CAtomicDataCache& operator=(const CAtomicDataCache&) = delete;

    // Queues the object's compact text; an object that does not serialise throws CJsonException and
    // queues nothing.
    void Append(const CJsonObject& object);
    // Every stored object in order, and the store emptied. An entry that is not a JSON object (a line
    // torn by a crash) is traced and left out; the others are still returned.
    std::vector<CJsonObject> DestructiveRead();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pk
