// One HTTP(S) transfer in a fresh libcurl context: no cookies, credentials or connections are shared with
// any other transfer. HTTP error statuses come back as responses; transfer failures as NSURLErrorDomain errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Fetchling/Service/NetworkAuth.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/URLLoading.h"

namespace fetchling {

// The time-outs of one transfer, in seconds.
struct SessionConfiguration {
    static constexpr double kDefaultTimeoutForRequest = 60;
    static constexpr double kDefaultTimeoutForResource = 7 * 24 * 3600;
    double timeoutIntervalForRequest = kDefaultTimeoutForRequest;    // idle time between bytes
    double timeoutIntervalForResource = kDefaultTimeoutForResource;  // the whole transfer
};

// Where the body goes: kept in memory up to a bound, or written to a file descriptor.
struct BodySink {
    static constexpr size_t kMaxMemoryBody = 16 * 1024 * 1024;
    int fd = -1;  // the file of a download; -1 keeps the body in memory
    ns::Data memory;
    // (bytes of this chunk, total bytes so far, expected total or -1)
    std::function<void(int64_t, int64_t, int64_t)> progress;
};

struct TransferResult {
    std::optional<ns::NSHTTPURLResponse> response;
    ns::ErrorPtr error;
    bool hasBody = false;
};

// Runs the request. `auth` (may be null) answers challenges; without it they get default handling,
// under which an untrusted server fails with -1202 instead of -999.
TransferResult runTransfer(const ns::NSURLRequest& request, NetworkAuth* auth, const SessionConfiguration& config,
                           BodySink& sink);

// The error of a URL failure, with the platform's description for the code.
ns::ErrorPtr makeURLError(int64_t code, const std::string& detail = {});

}  // namespace fetchling
