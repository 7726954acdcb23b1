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
    ~Call() { trace("[<-]", signature_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const char* signature() const { return signature_; }

private:
    const char* signature_;
    TelemetryRecord record_;
};

// An error's code as the C functions return it: the low 32 bits, 0 without an error.
inline uint32_t errorCode(const ns::ErrorPtr& error) { return error ? uint32_t(int64_t(error->code())) : 0u; }

inline std::string errorText(const ns::ErrorPtr& error) { return error ? error->description() : "(null)"; }

}  // namespace bxEngineSDK::cframe
