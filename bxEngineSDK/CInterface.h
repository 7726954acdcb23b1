// What every C function of the framework shares: GUID conversions and the one-block allocations of what
// the functions return (the caller frees each block with free()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/Export.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {

BXSDK_EXPORT ns::UUID QVGuidToNSUUID(const QVGuid* guid);
// Upper case, hyphenated.
BXSDK_EXPORT std::string QVGuidToNSString(const QVGuid* guid);
// Either letter case; a text that is no UUID gives the all-zero GUID.
BXSDK_EXPORT QVGuid QVGuidFromNSString(std::string_view text);
BXSDK_EXPORT std::vector<ns::UUID> registrationHelperNativeArray(uint64_t count, const QVGuid* guids);

// 100-nanosecond ticks since 0001-01-01T00:00:00 UTC.
BXSDK_EXPORT uint64_t ticksOfDate(const ns::Date& date);

// Each one malloc block: the header, then everything its pointers point to. Null only when malloc fails
// (and for an empty source list).
BXSDK_EXPORT QVBlob* helperAllocQVBlob(const ns::Data& data);
BXSDK_EXPORT QVProtectedData* helperAllocProtectData(const ns::Data& data, const ns::Data& context);
BXSDK_EXPORT QVNullTerminatedStringArray* helperAllocQVNullTerminatedStringArray(const std::vector<std::string>& texts);
// Per entry: "Engine Id", "Operation Id", "Task Id", "Start Time", "End Time", "Command Line", "Cancelable".
BXSDK_EXPORT QVDispatchJobInfoArray* helperAllocQVDispatchJobInfoArray(const ns::Dictionary& runningJobs);
// Per dictionary: "handleIndex", "sourceType", "sourceName".
BXSDK_EXPORT QVDownloadSourceArray* helperAllocQVDownloadSourceArray(const ns::Array& sources);

// RegisterEngine with the process a registration sees given (RegisterEngine takes the running program's).
BXSDK_EXPORT uint32_t registerEngineWith(const QVEngineConfiguration* configuration, QVEngineHandle* handle,
                                         OCEngineRegistration::Process process);
// The registration behind a handle (null for a null handle).
BXSDK_EXPORT RegistrationPtr handleRegistration(QVEngineHandle handle);

}  // namespace bxEngineSDK
