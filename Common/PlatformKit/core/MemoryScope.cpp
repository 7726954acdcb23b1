#include "Common/PlatformKit/core/MemoryScope.h"

#include "Common/PlatformKit/core/LogSink.h"

namespace pk::memory {

// Stands where the autorelease pool would be; its address names the pool in the trace lines.
struct CMemoryScope::PoolHolder {
    char token = 0;
};

CMemoryScope::CMemoryScope() = default;
CMemoryScope::~CMemoryScope() = default;

void CMemoryScope::Initialize() {
    if (m_pool) return;
    m_pool = std::make_unique<PoolHolder>();
    writeTraceToLog(std::nullopt, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "Pushed autorelease pool @ %p", static_cast<const void*>(m_pool.get()));
}

void CMemoryScope::Cleanup() {
    if (!m_pool) return;
    writeTraceToLog(std::nullopt, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "Popping autorelease pool @ %p", static_cast<const void*>(m_pool.get()));
    m_pool.reset();
}

}  // namespace pk::memory
