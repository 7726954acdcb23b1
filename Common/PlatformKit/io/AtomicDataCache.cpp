#include "Common/PlatformKit/io/AtomicDataCache.h"

#include <atomic>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

namespace pk {

namespace {

std::atomic<IDataCacheBackend*> g_testBackend{nullptr};

IDataCacheBackend& Backend(DataCacheType type) {
    IDataCacheBackend* backend = g_testBackend.load();
    return backend ? *backend : PlatformDataCacheBackend(type);
}

}  // namespace

IDataCacheBackend* SetDataCacheBackendForTesting(IDataCacheBackend* backend) { return g_testBackend.exchange(backend); }

IDataCacheBackend& CurrentDataCacheBackend(DataCacheType type) { return Backend(type); }

struct CAtomicDataCache::Impl {
    DataCacheType type;

    std::vector<CJsonObject> InternalRead(bool destructive) const {
        std::vector<CJsonObject> objects;
        for (const std::string& text : Backend(type).Read(destructive)) {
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

CAtomicDataCache::CAtomicDataCache(DataCacheType type) : m_impl(std::make_unique<Impl>(Impl{type})) {}

CAtomicDataCache::~CAtomicDataCache() = default;

void CAtomicDataCache::Append(const CJsonObject& object) {
    const std::string text = object.Serialize();
    if (text.empty()) return;
    Backend(m_impl->type).Write(text);
}

std::vector<CJsonObject> CAtomicDataCache::DestructiveRead() { return m_impl->InternalRead(true); }

}  // namespace pk
