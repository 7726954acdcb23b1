#include "Mac/Common/Bridge/GuidConversions.h"

#include <string>

pk::CGuid convertNativeToX(const ns::UUID* uuid) {
    return pk::CGuid(uuid != nullptr ? uuid->UUIDString() : std::string());
}

pk::CGuid convertNativeToX(const ns::UUID& uuid) { return convertNativeToX(&uuid); }

ns::Value convertXToNative(const pk::CGuid& guid) {
    // The D form is always a valid UUID text.
    return ns::UUID::fromString(guid.ToString('D')).value();
}
