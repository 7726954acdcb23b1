#pragma once
// A per-thread pool scope for threads the portable core starts. There are no autorelease pools on this
// platform: the scope keeps a token in place of the pool and writes the same trace lines.

#include <memory>

namespace pk::memory {

class CMemoryScope {
public:
    CMemoryScope();
    ~CMemoryScope();
    CMemoryScope(const CMemoryScope&) = delete;
    CMemoryScope& operator=(const CMemoryScope&) = delete;

    // Takes a pool when none is held and traces "Pushed autorelease pool @ %p".
    void Initialize();
    // Traces "Popping autorelease pool @ %p" and lets the pool go, when one is held.
    void Cleanup();

    bool HoldsPool() const { return m_pool != nullptr; }

private:
    struct PoolHolder;
    std::unique_ptr<PoolHolder> m_pool;
};

}  // namespace pk::memory
