// What the C functions of the families after engines and jobs share: the call frame (timed, traced on
// entry and exit to the C log), error lines, and conversions of the C arguments.
#pragma once

#include <cstdint>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Log/Log.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK::cframe {

inline void log(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().cSDKLog(), type, line);
}

inline void trace(const char* marker, const char* signature, const std::string& rest = {}) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.cSDKLog(), std::string(marker) + " " + signature + (rest.empty() ? "" : " " + rest));
}

class Call {
public:
    explicit Call(const char* signature) : signature_(signature), record_(signature) { trace("[->]", signature_); }
    ~Call() { trace("[<-]", signature_, exit_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const char* signature() const { return signature_; }

    // The exit line carries the code returned ("[<-] <signature> <code>").
    uint32_t returns(uint32_t code) {
        exit_ = std::to_string(code);
        return code;
    }
    // The exit line names why the call ended before doing its work.
    uint32_t returnsEarly(uint32_t code, const char* reason) {
        exit_ = reason;
        return code;
    }

private:
    const char* signature_;
    TelemetryRecord record_;
    std::string exit_;
};

// An error's code as the C functions return it: the low 32 bits, 0 without an error.
inline uint32_t errorCode(const ns::ErrorPtr& error) { return error ? uint32_t(int64_t(error->code())) : 0u; }

inline std::string errorText(const ns::ErrorPtr& error) { return error ? error->description() : "(null)"; }

}  // namespace bxEngineSDK::cframe
