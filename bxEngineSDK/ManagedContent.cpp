/*
 * Asks the daemon for managed content by id and turns the answer into a result with a status, two
 * dates and an open file stream. The Objective-C style methods return that result directly or
 * through a completion. The C functions instead hand the stream out as a handle, kept in a
 * mutex-guarded registry where reads and closes look it up. A handle keeps its stream alive until
 * QVStreamClose() gives it back.
 */
#include "bxEngineSDK/ManagedContent.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxEngineSDK {
namespace {

constexpr const char* kStreamDomain = "QVStream";
constexpr int32_t kFileInputStreamKind = 1;
constexpr int64_t kContentTicksPerSecond = 10'000'000;
// The 62,135,596,800 seconds from the start of year 1 to 1970, times the ticks per second. One
// tick is 100 nanoseconds.
constexpr int64_t kContentTicksAt1970 = 621'355'968'000'000'000LL;

// The block a QVStreamHandle points to: the kind, then the stream. The registry below holds the strong
// reference; the block names the object so that a block and its registration can be checked against each
// other.
struct StreamBlock {
    int32_t kind;
    FileInputStream* stream;
};
// On a 64-bit build this is 4 bytes of kind, 4 of padding and 8 of pointer. Changing the fields
// stops the build here.
static_assert(sizeof(StreamBlock) == 16 && offsetof(StreamBlock, stream) == 8, "the handle block's layout");

// The handles GetAgentManagedContent handed out and QVStreamClose has not taken back: a handle is looked up
// here before its block is read, so a second close or a read after a close meets no freed memory.
class StreamHandles {
public:
    // The process's: engines have no object that could own it. Never destroyed, as a handle may be closed
    // from an exit-time step.
    static StreamHandles& shared() {
        static auto* handles = new StreamHandles;
        return *handles;
    }

    // Returns null when no block can be allocated; the stream is then released with the parameter.
    // The block's raw pointer must be taken before the stream is moved into the map, as the
    // parameter is empty afterwards.
    QVStreamHandle add(FileInputStreamPtr stream) {
        auto* block = static_cast<StreamBlock*>(std::malloc(sizeof(StreamBlock)));
        if (!block) return nullptr;
        block->kind = kFileInputStreamKind;
        block->stream = stream.get();
        std::lock_guard lock(mutex_);
        live_.emplace(block, std::move(stream));
        return reinterpret_cast<QVStreamHandle>(block);
    }

    // The registered stream of a kind-1 handle whose block names it.
    FileInputStreamPtr find(QVStreamHandle handle, ns::ErrorPtr* error, int32_t* kind) const {
        // Until the map has confirmed it, the address serves only as a key and is not read
        // through.
        auto* block = reinterpret_cast<StreamBlock*>(handle);
        // Held while the block is read: remove() erases under the same lock before it frees, so a
        // block found here cannot be freed during the checks. The shared pointer returned keeps
        // the stream object alive even if the handle is closed right after.
        std::lock_guard lock(mutex_);
        const auto found = live_.find(block);
        if (found == live_.end()) {
            if (error) *error = ns::Error::make(kStreamDomain, QV_INVALID_HANDLE, "Unknown stream handle");
            return nullptr;
        }
        // Reported before the kind is checked, so that QVStreamClose() can tell a registered block
        // of another kind from a handle that was not found, for which kind is left alone.
        if (kind) *kind = block->kind;
        if (block->kind != kFileInputStreamKind) {
            if (error)
                *error = ns::Error::make(kStreamDomain, QV_INVALID_HANDLE,
                                         "Unknown stream handle type " + std::to_string(block->kind));
            return nullptr;
        }
        if (block->stream != found->second.get()) {
            if (error)
                *error = ns::Error::make(kStreamDomain, QV_INVALID_HANDLE,
                                         "Inconsistent stream class: " + std::to_string(block->kind) + " <-> " +
                                             (block->stream ? "FileInputStream" : "null"));
            return nullptr;
        }
        return found->second;
    }

    // Unregisters and frees a handle that find() accepted; false when another call took it meanwhile.
    bool remove(QVStreamHandle handle) {
        // Two threads may both have passed find() with the same handle. Only the one whose erase
        // removes the entry goes on to free the block, and by then no lookup can reach it, so the
        // free needs no lock.
        auto* block = reinterpret_cast<StreamBlock*>(handle);
        {
            std::lock_guard lock(mutex_);
            if (live_.erase(block) == 0) return false;
        }
        std::free(block);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<StreamBlock*, FileInputStreamPtr> live_;
};

// Used for the description text only; a status outside 0 to 2 prints as "(null)" but is still
// handed on unchanged in the result.
const char* contentStatusName(int32_t status) {
    switch (status) {
        case 0:
            return "current";
        case 1:
            return "stale";
        case 2:
            return "missing";
        default:
            return "(null)";
    }
}

std::string contentDateText(const std::optional<ns::Date>& date) { return date ? date->description() : "(null)"; }

void logContentError(const std::string& line) {
    oslog::write(NativeLogging::shared().standardLog(), oslog::Type::Error, line);
}

ns::ErrorPtr contentCommunicationFailed() {
    return ns::Error::make(OCManagedContent::kErrorDomain, IPCService::kCommunicationFailed,
                           IPCService::kCommunicationFailedText);
}

// The asynchronous form's connection and completion until one of its blocks has run: the blocks hold this,
// and the first to run takes the connection and the completion out, so nothing keeps the other alive.
struct PendingRequest {
    // Guards the two members below, since the reply and the error handler may run on different
    // threads.
    std::mutex mutex;
    std::shared_ptr<IPCService> service;
    OCManagedContent::Completion completion;

    // The first call takes both members out under the lock; a later one finds no completion and
    // returns. Closing and completing happen without the lock, so a handler set off by the close
    // can enter here again without blocking. If no completion was given at all, the connection is
    // closed when the last reference to the service goes.
    void finish(OCManagedContentResultPtr result, ns::ErrorPtr error) {
        std::shared_ptr<IPCService> taken;
        OCManagedContent::Completion completion;
        {
            std::lock_guard lock(mutex);
            taken = std::move(service);
            completion = std::move(this->completion);
        }
        if (!completion) return;
        if (taken) taken->closeConnection();
        completion(std::move(result), std::move(error));
    }
};

}  // namespace

// ---- the stream ----

FileInputStream::FileInputStream(const std::string& path) : path_(path) {
    // A failed open does not throw: the stream exists with fd_ below 0, and the first read reports
    // the error kept here. O_CLOEXEC keeps the descriptor out of programs the engine starts.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved at once, because later library calls may change errno.
        const int code = errno;
        error_ = ns::Error::make("NSPOSIXErrorDomain", code, std::strerror(code));
    }
}

FileInputStream::~FileInputStream() { close(); }

// Returns the number of bytes read, which may be less than asked for, 0 at the end of the file, or
// -1 with the reason in error_.
ssize_t FileInputStream::read(uint8_t* buffer, uint64_t length) {
    if (fd_ < 0) {
        // The error of a failed open is kept; EBADF stands only for a stream that was closed
        // without an earlier error.
        if (!error_) error_ = ns::Error::make("NSPOSIXErrorDomain", EBADF, std::strerror(EBADF));
        return -1;
    }
    // The count comes back as a signed ssize_t, so a larger request is cut to what that type can
    // express.
    const size_t wanted = length > uint64_t(SSIZE_MAX) ? size_t(SSIZE_MAX) : size_t(length);
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, wanted);
        if (count >= 0) return count;
        // A signal interrupted the call before any byte was read, so it is repeated instead of
        // reported.
        if (errno == EINTR) continue;
        const int code = errno;
        error_ = ns::Error::make("NSPOSIXErrorDomain", code, std::strerror(code));
        return -1;
    }
}

// Resetting fd_ lets this run again from the destructor without closing a descriptor number that
// the process has since reused.
void FileInputStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string FileInputStream::description() const { return "<FileInputStream: " + path_ + ">"; }

// ---- the result ----

OCManagedContentResult::OCManagedContentResult(int32_t status, FileInputStreamPtr content,
                                               std::optional<ns::Date> contentDateTime,
                                               std::optional<ns::Date> expirationDateTime)
    : status_(status),
      content_(std::move(content)),
      contentDateTime_(std::move(contentDateTime)),
      expirationDateTime_(std::move(expirationDateTime)) {}

// A date 1.5 seconds after 1970 gives 15,000,000 ticks since then and 621,355,968,015,000,000 in
// all. No date gives 0, the same as a date before year 1.
uint64_t OCManagedContentResult::ticksOf(const std::optional<ns::Date>& date) {
    if (!date) return 0;
    // Half away from zero; before year 1 there are no ticks, past the counter's range its end.
    const double sinceEpoch = std::round(date->timeIntervalSince1970() * double(kContentTicksPerSecond));
    // Written as a negated comparison so that NaN, which fails every ordering, also gives 0.
    if (!(sinceEpoch > -double(kContentTicksAt1970))) return 0;
    // The limit of 9.0e18 for the sum stays below the int64_t maximum of about 9.22e18, so neither
    // the cast nor the signed addition below can overflow.
    if (sinceEpoch >= 9.0e18 - double(kContentTicksAt1970)) return UINT64_MAX;
    return uint64_t(kContentTicksAt1970 + int64_t(sinceEpoch));
}

uint64_t OCManagedContentResult::contentDateTimeTicks() const { return ticksOf(contentDateTime_); }

uint64_t OCManagedContentResult::expirationDateTimeTicks() const { return ticksOf(expirationDateTime_); }

std::string OCManagedContentResult::description() const {
    return std::string("OCManagedContentResult{") + contentStatusName(status_) + ", " +
           (content_ ? content_->description() : "(null)") + ", " + contentDateText(contentDateTime_) + ", " +
           contentDateText(expirationDateTime_) + "}";
}

OCManagedContentResultPtr OCManagedContentResult::resultWithInternalRepresentation(
    const std::optional<OCManagedContentResultInternal>& internal) {
    // No decoded answer means no result. An answer without a file path still makes one, with a
    // null stream beside its status and dates.
    if (!internal) return nullptr;
    FileInputStreamPtr stream;
    if (internal->contentFilePath) {
        const std::string& path = *internal->contentFilePath;
        // Must come before the unlink: an open descriptor keeps the data readable after the name
        // is gone, while the reverse order would leave nothing to open. A failed open still yields
        // a result, whose stream then fails on reading.
        stream = std::make_shared<FileInputStream>(path);
        // A copy made for this request has no name on disk from now on: it goes when the stream is closed.
        if (!internal->isManagedFile) {
            // A failure here is only logged; the content is already open and is handed out all the
            // same.
            if (const int unlinked = ::unlink(path.c_str()); unlinked != 0) {
                const int code = errno;
                cframe::log(oslog::Type::Error, "Error unlinking temporary managed content file " + path + ": " +
                                                    std::strerror(code) + " (" + std::to_string(unlinked) + ")");
            }
        }
    }
    return std::make_shared<OCManagedContentResult>(internal->status, std::move(stream), internal->contentDateTime,
                                                    internal->expirationDateTime);
}

// ---- the class methods ----

OCManagedContentResultPtr OCManagedContent::getContentWithId(const ns::UUID& contentId, ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "+[OCManagedContent getContentWithId:error:]";
    LibraryLifetime::startOnFirstUse();
    cframe::Call call(kMethod);
    // Stands unless the reply block runs, which replaces it with the daemon's error or with null
    // on success. The service's own error is not consulted, so a broken connection shows up as
    // -6265 whatever its cause.
    ns::ErrorPtr error = contentCommunicationFailed();
    std::optional<OCManagedContentResultInternal> internal;
    IPCService service(serviceDescription("EngineSDKProtocolv1_6"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_6>()) {
        // The block writes to locals by reference, which requires the synchronous proxy: the reply
        // has to be over before this function returns.
        proxy->getManagedContent(contentId, [&](ns::Value value, ns::ErrorPtr answer) {
            internal = OCManagedContentResultInternal::decode(value);
            error = std::move(answer);
        });
    }
    service.closeConnection();
    // The error goes either to the caller or to the log, not both. On success *out is set to null,
    // so a caller need not clear it beforehand.
    if (out)
        *out = error;
    else if (error)
        logContentError(std::string(kMethod) + ": Got an error [unhandled]: " + error->description() + ".");
    return OCManagedContentResult::resultWithInternalRepresentation(internal);
}

void OCManagedContent::getContentWithId(const ns::UUID& contentId, Completion completion) {
    static constexpr const char* kMethod = "+[OCManagedContent getContentWithId:completionHandler:]";
    LibraryLifetime::startOnFirstUse();
    cframe::Call call(kMethod);
    // Filled completely before the proxy is made, because the error handler may run as soon as the
    // proxy exists.
    auto pending = std::make_shared<PendingRequest>();
    pending->completion = std::move(completion);
    pending->service = std::make_shared<IPCService>(serviceDescription("EngineSDKProtocolv1_6"));
    auto proxy =
        pending->service->asyncVendedServiceWithErrorHandler<EngineSDKProtocolv1_6>([pending](ns::ErrorPtr error) {
            logContentError(std::string(kMethod) + ": Got an xpc error: " + cframe::errorText(error) + ".");
            pending->finish(nullptr, std::move(error));
        });
    if (!proxy) {
        // No connection could be made: no handler will ever run.
        ns::ErrorPtr error = pending->service->error();
        // Here the completion runs on the calling thread, before this method returns. A null error
        // would tell the caller nothing, so the communication failure takes its place.
        pending->finish(nullptr, error ? error : contentCommunicationFailed());
        return;
    }
    // The file is opened and a temporary copy unlinked before finish() is called. If the error
    // handler finished first, the result is dropped there and its stream closes with it.
    proxy->getManagedContent(contentId, [pending](ns::Value value, ns::ErrorPtr error) {
        pending->finish(
            OCManagedContentResult::resultWithInternalRepresentation(OCManagedContentResultInternal::decode(value)),
            std::move(error));
    });
}

FileInputStreamPtr streamOfHandle(QVStreamHandle handle, ns::ErrorPtr* error) {
    // A null handle is a wrong parameter, while a non-null one that is not registered gives
    // QV_INVALID_HANDLE; QVStreamRead() returns either code to its caller.
    if (!handle) {
        if (error) *error = ns::Error::make(kStreamDomain, QV_INVALID_PARAMETER, "NULL stream handle");
        return nullptr;
    }
    return StreamHandles::shared().find(handle, error, nullptr);
}

namespace {

QVStreamHandle registerStream(FileInputStreamPtr stream) { return StreamHandles::shared().add(std::move(stream)); }

}  // namespace

}  // namespace bxEngineSDK

// ---- the C functions ----

uint32_t GetAgentManagedContent(const QVGuid* contentId, QVAgentManagedContentResult* record) {
    using namespace bxEngineSDK;
    cframe::Call call("uint32_t GetAgentManagedContent(const QVGuid *, QVAgentManagedContentResult *)");
    if (!contentId) {
        cframe::log(oslog::Type::Error, "GetAgentManagedContent: invalid parameter: contentId == NULL");
        return QV_INVALID_PARAMETER;
    }
    ns::ErrorPtr error;
    // Passing &error moves the reporting here: the class method would log the error itself if it
    // had nowhere to put it.
    const OCManagedContentResultPtr result = OCManagedContent::getContentWithId(QVGuidToNSUUID(contentId), &error);
    if (!result) {
        cframe::log(oslog::Type::Error, std::string("GetAgentManagedContent: got an error: ") +
                                            (error ? error->localizedDescription() : "(null)"));
        // A missing result must not be answered with code 0, so 0 becomes QV_E_FAIL.
        const uint32_t code = cframe::errorCode(error);
        return code != 0 ? code : QV_E_FAIL;
    }
    // Without a record nothing is handed out: the stream closes with the result.
    if (!record) return QV_SUCCESS;
    // The handle is made before the record is touched, so on failure the record keeps its old
    // contents. A result without a file gives a null handle and still succeeds. Otherwise the
    // registry's reference keeps the stream open after the result goes, and the caller has to
    // close the handle.
    QVStreamHandle handle = nullptr;
    if (result->content()) {
        handle = registerStream(result->content());
        if (!handle) return QV_E_FAIL;
    }
    record->status = result->status();
    record->content = handle;
    record->contentDateTimeTicks = result->contentDateTimeTicks();
    record->expirationDateTimeTicks = result->expirationDateTimeTicks();
    return QV_SUCCESS;
}

uint32_t QVStreamRead(QVStreamHandle handle, uint8_t* buffer, uint64_t length, uint64_t* bytesRead) {
    using namespace bxEngineSDK;
    if (!buffer) {
        cframe::log(oslog::Type::Error, "QVStreamRead: got a NULL buffer pointer");
        return QV_INVALID_PARAMETER;
    }
    // With empty requests refused, a successful read that reports 0 bytes means the end of the
    // file.
    if (length == 0) {
        cframe::log(oslog::Type::Error, "QVStreamRead: request to read 0 bytes");
        return QV_INVALID_PARAMETER;
    }
    ns::ErrorPtr error;
    // This reference keeps the stream object from being destroyed during the read, even if its
    // handle is unregistered meanwhile.
    const FileInputStreamPtr stream = streamOfHandle(handle, &error);
    if (!stream) {
        cframe::log(oslog::Type::Error, "QVStreamRead: not a valid stream - " + cframe::errorText(error));
        return cframe::errorCode(error);
    }
    const ssize_t count = stream->read(buffer, length);
    // The cause goes only to the log; the caller gets QV_E_FAIL, and *bytesRead is not written.
    if (count < 0) {
        cframe::log(oslog::Type::Error,
                    "QVStreamRead: error reading data: " + cframe::errorText(stream->streamError()));
        return QV_E_FAIL;
    }
    if (bytesRead) *bytesRead = uint64_t(count);
    return QV_SUCCESS;
}

uint32_t QVStreamClose(QVStreamHandle handle) {
    using namespace bxEngineSDK;
    static constexpr const char* kOperation = "uint32_t helperCloseStream(QVStreamHandle)";
    if (!handle) return QV_INVALID_PARAMETER;
    ns::ErrorPtr error;
    int32_t kind = kFileInputStreamKind;  // a handle not found has none
    const FileInputStreamPtr stream = StreamHandles::shared().find(handle, &error, &kind);
    if (!stream) {
        // find() changes kind only for a registered block, so a different value here means the
        // handle exists but is not a file stream.
        if (kind != kFileInputStreamKind)
            cframe::log(oslog::Type::Error,
                        std::string(kOperation) + ": Unknown stream handle type " + std::to_string(kind));
        else
            cframe::log(oslog::Type::Error,
                        std::string(kOperation) + ": invalid input stream: " + cframe::errorText(error));
        return QV_INVALID_HANDLE;
    }
    // The lock is not held between find() and this call, so another close may have come first. The
    // loser returns here and leaves the stream to the winner.
    if (!StreamHandles::shared().remove(handle)) return QV_INVALID_HANDLE;
    // Closes the descriptor now instead of when the last reference goes. For a temporary copy that
    // has no name any more, this lets the system reclaim its space.
    stream->close();
    return QV_SUCCESS;
}
