#pragma once
// pk::CGuid ↔ ns::UUID, members of the convertNativeToX / convertXToNative families. A nil UUID is a
// null pointer (what ns::Value::uuid() gives for a value that holds none).

#include "Common/PlatformKit/core/Guid.h"
#include "Frameworks/Foundation/Value.h"

// The GUID of the UUID's canonical text. A nil UUID has none and throws CArgumentException
// "Invalid guid format", as the GUID's text constructor does.
pk::CGuid convertNativeToX(const ns::UUID* uuid);
pk::CGuid convertNativeToX(const ns::UUID& uuid);

// A UUID made from the GUID's D form.
ns::Value convertXToNative(const pk::CGuid& guid);
