#pragma once
// pk::CUtcDateTime ↔ ns::Date, members of the convertNativeToX / convertXToNative families. A nil date
// is a null pointer (what ns::Value::date() gives for a value that holds none).

#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Frameworks/Foundation/Value.h"

namespace pk {

class CUtcDateTimeExtensions {
public:
    // Ticks = the date's seconds since 1970 × 10^7, truncated toward zero, flagged UTC. A nil date (or
    // one that is not a number) gives 1970-01-01; dates beyond the tick range give the sentinels.
    static CUtcDateTime FromNSDate(const ns::Date* date);
    static CUtcDateTime FromNSDate(const ns::Date& date);
    // The same instant (a local value is taken to UTC first), to the microsecond (truncated).
    static ns::Date ToNSDate(const CUtcDateTime& dateTime);
};

}  // namespace pk

pk::CUtcDateTime convertNativeToX(const ns::Date* date);
pk::CUtcDateTime convertNativeToX(const ns::Date& date);
ns::Value convertXToNative(const pk::CUtcDateTime& dateTime);
