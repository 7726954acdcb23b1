/*
 * Runs dictionary property-list access through one queue: a read or write fetches the current
 * queue under a mutex, then works synchronously on it, so the caller gets the outcome directly. A
 * URL that is not a file URL fails with a Cocoa error before any file is touched. The overloads
 * without an error parameter call those with one and hand the error to the log.
 */
#include "Mac/Common/Logging/LumoUtility.h"

#include "Common/PlatformKit/core/PemArmor.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// Only file URLs name something this utility can read or write.
ns::ErrorPtr notAFileURL(const ns::URL& url, int64_t code) {
    return ns::Error::make(ns::NSCocoaErrorDomain, code,
                           ns::Dictionary{{std::string(ns::NSURLErrorKey), url},
                                          {std::string(ns::NSLocalizedDescriptionKey),
                                           "\"" + url.absoluteString() + "\" is not a file URL."}});
}

}  // namespace

LumoUtility::LumoUtility() : dictionaryQueue_(dispatch::Queue::createSerial("com.brellix.agent.lumo")) {}

// The lock covers only copying the pointer, not the work on the queue, so a slow file access does
// not hold up setDictionaryQueue.
dispatch::QueuePtr LumoUtility::dictionaryQueue() const {
    std::lock_guard lock(queueAccess_);
    return dictionaryQueue_;
}

void LumoUtility::setDictionaryQueue(dispatch::QueuePtr queue) {
    std::lock_guard lock(queueAccess_);
    dictionaryQueue_ = std::move(queue);
}

std::optional<ns::Dictionary> LumoUtility::dictionaryReadFrom(const ns::URL& fileURL, ns::ErrorPtr* error) {
    std::optional<ns::Dictionary> result;
    ns::ErrorPtr failure;
    // sync returns after the block has run, so the block can capture locals by reference and fill
    // them before they are read below.
    dictionaryQueue()->sync([&] {
        if (!fileURL.isFileURL()) {
            failure = notAFileURL(fileURL, ns::NSFileReadUnknownError);
            return;
        }
        result = ns::dictionaryWithContentsOfFile(fileURL.path(), &failure);
    });
    // The caller's error is set only on failure; after a success it keeps its earlier value.
    if (!result) ns::setError(error, failure);
    return result;
}

std::optional<ns::Dictionary> LumoUtility::dictionaryReadFrom(const ns::URL& fileURL) {
    ns::ErrorPtr error;
    auto result = dictionaryReadFrom(fileURL, &error);
    reportError(error, "-[LumoUtility dictionaryReadFrom:]");
    return result;
}

bool LumoUtility::dictionaryWriteTo(const ns::URL& fileURL, const ns::Dictionary& dictionary, ns::ErrorPtr* error) {
    bool ok = false;
    ns::ErrorPtr failure;
    dictionaryQueue()->sync([&] {
        if (!fileURL.isFileURL()) {
            failure = notAFileURL(fileURL, ns::NSFileWriteUnknownError);
            return;
        }
        ok = ns::writePropertyListToFile(ns::Value(dictionary), fileURL.path(), &failure);
    });
    if (!ok) ns::setError(error, failure);
    return ok;
}

bool LumoUtility::dictionaryWriteTo(const ns::URL& fileURL, const ns::Dictionary& dictionary) {
    ns::ErrorPtr error;
    bool ok = dictionaryWriteTo(fileURL, dictionary, &error);
    reportError(error, "-[LumoUtility dictionaryWriteTo:dictionary:]");
    return ok;
}

void LumoUtility::reportError(const ns::ErrorPtr& error, const char* function) {
    if (!error) return;
    // __PRETTY_FUNCTION__ names reportError itself, so the message carries the name of the method
    // that failed.
    writeToLog("LumoUtility", BXLogLevelError, __FILE__, __LINE__, __PRETTY_FUNCTION__, "%s error: %@", function,
               error);
}

std::string LumoUtility::stripPEMArmor(std::string_view text) { return pk::StripPEMArmor(text); }
