#pragma once
// pk::CUrl ↔ ns::URL, members of the convertNativeToX / convertXToNative families. A nil URL is a null
// pointer (what ns::Value::url() gives for a value that holds none).

#include "Common/PlatformKit/core/Url.h"
#include "Frameworks/Foundation/Value.h"

// The URL built from the platform URL's absolute text; nil, or a URL without text, gives the empty
// pk::CUrl ("https://").
pk::CUrl convertNativeToX(const ns::URL* url);
pk::CUrl convertNativeToX(const ns::URL& url);

// The platform URL of the URL's text; nil for a pk::CUrl that holds no components.
ns::Value convertXToNative(const pk::CUrl& url);
