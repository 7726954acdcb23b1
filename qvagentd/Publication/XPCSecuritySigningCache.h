#pragma once
// XPCSecuritySigningCache: the verdicts of the peer checks, kept for a while per executable path and check
// type together with the process they were made for, so that a program that opens a connection per call
// is checked in full once. In memory only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class XPCSecuritySigningCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Entry {
        std::string path;
        std::string type;
        pid_t pid = 0;
        // The process's start time: with the pid it names one process, so a reused pid never hits.
        uint64_t processStartTime = 0;
        std::string bundleIdentifier;
        bool valid = false;
        std::chrono::system_clock::time_point expiryDate;
    };

    // A cache on its own clock (tests); without one, the dispatch stand-in's wall clock. The daemon object
    // owns the daemon's one and hands it to its service publication.
    explicit XPCSecuritySigningCache(Clock clock = {});
    ~XPCSecuritySigningCache();
    XPCSecuritySigningCache(const XPCSecuritySigningCache&) = delete;
    XPCSecuritySigningCache& operator=(const XPCSecuritySigningCache&) = delete;

    // Seconds an entry stays valid; 3600 from the start.
    double cacheLifetime() const { return cacheLifetime_; }
    void setCacheLifetime(double seconds) { cacheLifetime_ = seconds; }

    // "<type>:<path>"
    static std::string keyForPath(const std::string& path, const std::string& type);

    // True when an entry of this path and type was made for this process (pid and start time) and this
    // bundle identifier and has not expired; its verdict then goes to *valid when given. A stale entry is
    // removed.
    bool hasSignatureCachedForPath(const std::string& path, const std::string& type,
                                   const std::string& bundleIdentifier, pid_t pid, uint64_t processStartTime,
                                   bool* valid);
    // Stores or replaces the entry of this path and type; its lifetime starts now.
    void cacheSignatureForPath(const std::string& path, const std::string& type, const std::string& bundleIdentifier,
                               pid_t pid, uint64_t processStartTime, bool valid);
    void flushCache();
    void flushExpired();

    // The entries (tests).
    std::map<std::string, Entry> validatedSignatures() const;

private:
    std::chrono::system_clock::time_point now() const;

    Clock clock_;
    double cacheLifetime_ = 3600.0;
    // Every caller waits for its answer: a lock serialises as the queue did, without its hand-over.
    mutable std::mutex lock_;
    std::map<std::string, Entry> validatedSignatures_;  // under lock_
};
