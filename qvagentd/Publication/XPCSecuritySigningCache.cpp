/*
 * Keeps signature verdicts, good and bad alike, in one map that holds a single entry per check
 * type and path. A lookup either returns the stored verdict or drops an entry that no longer fits
 * and reports a miss, after which a caller has to obtain a verdict elsewhere and store it.
 * Lookups, stores, flushes and the snapshot each hold the same non-recursive mutex for their whole
 * map access, so none of them may call another. Time comes from one replaceable clock, which
 * decides both when an entry ends and whether it has ended.
 */
#include "qvagentd/Publication/XPCSecuritySigningCache.h"

#include <ctime>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Clock.h"

namespace {

std::string timeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // The re-entrant form fills a local buffer, so threads formatting times together do not share
    // gmtime's static one.
    gmtime_r(&seconds, &utc);
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc) ? text : "";
}

#define CACHE_LOG(level, ...) writeToLog(BXLogCategoryXPCListeners, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace

XPCSecuritySigningCache::XPCSecuritySigningCache(Clock clock) : clock_(std::move(clock)) {}

XPCSecuritySigningCache::~XPCSecuritySigningCache() = default;

std::chrono::system_clock::time_point XPCSecuritySigningCache::now() const {
    // Calling an empty std::function would throw, so the fallback is chosen by testing it first.
    return clock_ ? clock_() : dispatch::wallNow();
}

std::string XPCSecuritySigningCache::keyForPath(const std::string& path, const std::string& type) {
    return type + ":" + path;
}

bool XPCSecuritySigningCache::hasSignatureCachedForPath(const std::string& path, const std::string& type,
                                                        const std::string& bundleIdentifier, pid_t pid,
                                                        uint64_t processStartTime, bool* valid) {
    const std::lock_guard hold(lock_);
    const auto found = validatedSignatures_.find(keyForPath(path, type));
    if (found == validatedSignatures_.end()) return false;
    const Entry& entry = found->second;
    // The comparison is strict: an entry stored at 12:00:00 for 3600 seconds still hits at exactly
    // 13:00:00.
    if (entry.expiryDate < now()) {
        CACHE_LOG(BXLogLevelDebug, "Removing cached signature for %@ because entry has expired at %@", path,
                  timeText(entry.expiryDate));
    } else if (entry.pid != pid || entry.processStartTime != processStartTime) {
        CACHE_LOG(BXLogLevelDebug, "Removing cached signature for %@ because pid has changed since it was cached",
                  path);
    } else if (entry.bundleIdentifier != bundleIdentifier) {
        CACHE_LOG(BXLogLevelDebug,
                  "Removing cached signature for %@: {pid %ld, type %@, bundleId %@} doesn't match cached {pid "
                  "%ld, type %@, bundleId %@, expiryDate: %@}",
                  path, long(pid), type, bundleIdentifier, long(entry.pid), entry.type, entry.bundleIdentifier,
                  timeText(entry.expiryDate));
    } else {
        if (valid) *valid = entry.valid;
        return true;
    }
    // Each mismatch above ends here. The erase comes after the logging because entry refers into
    // the map and dangles once the node is gone.
    validatedSignatures_.erase(found);
    return false;
}

void XPCSecuritySigningCache::cacheSignatureForPath(const std::string& path, const std::string& type,
                                                    const std::string& bundleIdentifier, pid_t pid,
                                                    uint64_t processStartTime, bool valid) {
    // The cast turns fractional seconds into the clock's own ticks, which the time_point addition
    // below needs.
    const auto lifetime =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(cacheLifetime_));
    const std::lock_guard hold(lock_);
    validatedSignatures_[keyForPath(path, type)] =
        Entry{path, type, pid, processStartTime, bundleIdentifier, valid, now() + lifetime};
}

void XPCSecuritySigningCache::flushCache() {
    const std::lock_guard hold(lock_);
    CACHE_LOG(BXLogLevelInfo, "Flushing all cached signatures");
    validatedSignatures_.clear();
}

void XPCSecuritySigningCache::flushExpired() {
    const std::lock_guard hold(lock_);
    // One reading of the clock serves both passes, so the logged count equals the number of
    // entries erased.
    const auto at = now();
    unsigned long expired = 0;
    for (const auto& [key, entry] : validatedSignatures_)
        if (entry.expiryDate < at) ++expired;
    CACHE_LOG(BXLogLevelInfo, "Flushing %lu expired cached signatures", expired);
    std::erase_if(validatedSignatures_, [&](const auto& item) { return item.second.expiryDate < at; });
}

std::map<std::string, XPCSecuritySigningCache::Entry> XPCSecuritySigningCache::validatedSignatures() const {
    const std::lock_guard hold(lock_);
    return validatedSignatures_;
}
