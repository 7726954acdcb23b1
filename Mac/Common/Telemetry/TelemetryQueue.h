#pragma once
// TelemetryQueue: the daemon's telemetry file ("Telemetry.txt" in the data folder), one Base64 line per
// stored event, touched only by operations of one serial queue, so appends, reads and the deletion keep
// their order. Writes never block the caller; a read waits for the operations queued before it.
// Crash safety: each line is written by one append-mode write, and a line torn by a crash is closed off
// before the next one, so it costs only itself. The file is bounded; past the bound new events are dropped.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Frameworks/Dispatch/OperationQueue.h"

class TelemetryQueue final : public pk::IDataCacheBackend {
public:
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

    // The program's context holds the one of the agent's telemetry file.
    explicit TelemetryQueue(std::string path, std::size_t maxFileBytes = kMaxFileBytes);
    ~TelemetryQueue();
    TelemetryQueue(const TelemetryQueue&) = delete;
    TelemetryQueue& operator=(const TelemetryQueue&) = delete;

    const dispatch::OperationQueuePtr& queue() const { return queue_; }
    const std::string& path() const { return path_; }

    // Queues the append of one line for the JSON text; returns at once.
    void write(const std::string& json);
    // The JSON texts of every line that decodes, in file order; destructive removes the file in the same
    // operation. Must not be called from an operation of the queue.
    std::vector<std::string> read(bool destructive);
    // Waits until the operations queued before it have run, or the time (seconds) has passed.
    void flushWithTimeout(double seconds);

    void Write(const std::string& text) override { write(text); }
    std::vector<std::string> Read(bool destructive) override { return read(destructive); }

    // The decoded JSON texts of a file's content (the part of a read done on the caller's thread).
    static std::vector<std::string> decodeLines(const std::string& content);

private:
    void append(const std::string& line) const;
    std::string readContent(bool destructive) const;

    std::string path_;
    std::size_t maxFileBytes_;
    dispatch::OperationQueuePtr queue_;
};
