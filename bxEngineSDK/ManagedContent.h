// Managed content for engines: an item asked for by its content id over version 1.6, handed to the engine
// as its status, its two times and an open stream over the content file. The C functions hand the stream
// out as a registered handle, so a closed, foreign or forged handle is refused instead of read or freed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "bxEngineSDK/Export.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {

// An input stream over one file, opened when it is made. A file that cannot be opened gives a stream whose
// reads fail. Not locked: one thread at a time, as engines are told.
class BXSDK_EXPORT FileInputStream {
public:
    explicit FileInputStream(const std::string& path);
    ~FileInputStream();
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // Up to `length` bytes: their count, 0 at the end, -1 on an error (then streamError()).
    ssize_t read(uint8_t* buffer, uint64_t length);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    ns::ErrorPtr streamError() const { return error_; }
    // "<FileInputStream: <path>>".
    std::string description() const;

private:
    int fd_ = -1;
    std::string path_;
    ns::ErrorPtr error_;
};

using FileInputStreamPtr = std::shared_ptr<FileInputStream>;

// What engines see of a managed content item: status 0 current, 1 stale, 2 missing.
class BXSDK_EXPORT OCManagedContentResult {
public:
    OCManagedContentResult(int32_t status, FileInputStreamPtr content, std::optional<ns::Date> contentDateTime,
                           std::optional<ns::Date> expirationDateTime);

    int32_t status() const { return status_; }
    const FileInputStreamPtr& content() const { return content_; }
    const std::optional<ns::Date>& contentDateTime() const { return contentDateTime_; }
    const std::optional<ns::Date>& expirationDateTime() const { return expirationDateTime_; }
    // 100 ns ticks since 0001-01-01T00:00:00 UTC; 0 without a date (and before year 1).
    uint64_t contentDateTimeTicks() const;
    uint64_t expirationDateTimeTicks() const;
    // "OCManagedContentResult{<current|stale|missing|(null)>, <stream>, <date>, <date>}".
    std::string description() const;

    // The daemon's answer with its file opened; a copy made for this request (not the cache's own file) is
    // removed from its folder at once, the open stream still reads it. nullopt gives null.
    static std::shared_ptr<OCManagedContentResult> resultWithInternalRepresentation(
        const std::optional<OCManagedContentResultInternal>& internal);
    static uint64_t ticksOf(const std::optional<ns::Date>& date);

private:
    const int32_t status_;
    const FileInputStreamPtr content_;
    const std::optional<ns::Date> contentDateTime_;
    const std::optional<ns::Date> expirationDateTime_;
};

using OCManagedContentResultPtr = std::shared_ptr<OCManagedContentResult>;

class BXSDK_EXPORT OCManagedContent {
public:
    static constexpr const char* kErrorDomain = "ManagedContent";
    using Completion = std::function<void(OCManagedContentResultPtr, ns::ErrorPtr)>;

    // Blocks until the daemon answered (a download may take long). Without an out-parameter an error is
    // logged. A daemon that cannot be reached: ("ManagedContent", -6265).
    static OCManagedContentResultPtr getContentWithId(const ns::UUID& contentId, ns::ErrorPtr* error);
    // Returns at once; the completion runs exactly once, on a queue of the connection: with the daemon's
    // answer, or (null, the connection's error).
    static void getContentWithId(const ns::UUID& contentId, Completion completion);
};

// The stream a live handle of GetAgentManagedContent holds; null (with an error of the domain "QVStream":
// 87 for NULL, 6 for anything else) for a NULL, closed, foreign or forged handle or one of another kind.
BXSDK_EXPORT FileInputStreamPtr streamOfHandle(QVStreamHandle handle, ns::ErrorPtr* error);

}  // namespace bxEngineSDK
