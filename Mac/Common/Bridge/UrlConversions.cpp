/*
 * Converts URLs through their text in both directions, with null, empty or unparsable input ending
 * in an empty or nil value instead of a failure.
 */
#include "Mac/Common/Bridge/UrlConversions.h"

pk::CUrl convertNativeToX(const ns::URL* url) {
    if (url == nullptr || url->absoluteString().empty()) return pk::CUrl();
    return pk::CUrl(url->absoluteString());
}

pk::CUrl convertNativeToX(const ns::URL& url) { return convertNativeToX(&url); }

ns::Value convertXToNative(const pk::CUrl& url) {
    if (!url.HasComponents()) return ns::Value();
    // Text the platform does not accept as a URL gives no value, which becomes nil.
    auto native = ns::URL::URLWithString(url.ToString());
    if (!native) return ns::Value();
    return ns::Value(std::move(*native));
}
