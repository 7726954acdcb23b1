/*
 * Keeps JSON objects as text in a backend queue: an append serialises the object and hands the
 * text over, and a read takes the texts back and parses each one. The cache holds no entries
 * itself.
 */
#include "Common/PlatformKit/io/AtomicDataCache.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

namespace pk {

struct CAtomicDataCache::Impl {
    IDataCacheBackend& backend;

    // Parsing is guarded per entry, so one bad text costs only itself. After a destructive read
    // that entry is already out of the store and cannot be read again.
    std::vector<CJsonObject> InternalRead(bool destructive) const {
        std::vector<CJsonObject> objects;
        for (const std::string& text : backend.Read(destructive)) {
            try {
                objects.emplace_back(text);
            } catch (const CJsonException& e) {
                if (CTrace::ShouldTrace(TraceLevel::Error))
                    CTrace::Trace('E', __FILE__, __LINE__, "Telemetry Error. Dropped a stored entry: %s",
                                  e.GetErrorMessage().c_str());
            }
        }
        return objects;
    }
};

CAtomicDataCache::CAtomicDataCache(DataCacheType type) : CAtomicDataCache(PlatformDataCacheBackend(type)) {}

CAtomicDataCache::CAtomicDataCache(IDataCacheBackend& backend) : m_impl(std::make_unique<Impl>(Impl{backend})) {}

CAtomicDataCache::~CAtomicDataCache() = default;

void CAtomicDataCache::Append(const CJsonObject& object) {
    const std::string text = object.Serialize();
    // An empty text adds no entry to the queue.
    if (text.empty()) return;
    m_impl->backend.Write(text);
}

std::vector<CJsonObject> CAtomicDataCache::DestructiveRead() { return m_impl->InternalRead(true); }

}  // namespace pk
