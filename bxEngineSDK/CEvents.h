// The C form of events: the block a C subscription runs for each event, which checks the event's type and
// hands the event to the procedure of its kind, converted to the C records.
#pragma once

#include <cstdint>

#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/Events.h"
#include "bxEngineSDK/Export.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {

// The block of a C subscription to `request` (its type, procedure and context as they were when made).
BXSDK_EXPORT NotificationRunBlock cEventBlock(const QVEventSubscription& request);
// Ticks of a date rounded to whole seconds, halves away from zero (0 before year 1).
BXSDK_EXPORT uint64_t wholeSecondTicks(const ns::Date& date);
// A number, or a decimal text as the daemon may send it; 0 for anything else.
BXSDK_EXPORT int64_t integerOrDecimalText(const ns::Value& value);

}  // namespace bxEngineSDK
