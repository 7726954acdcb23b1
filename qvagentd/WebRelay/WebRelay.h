// WebRelay: the daemon side of the local web server. The server hands the head of each HTTP request it
// accepted to the control protocol; the relay turns it into a request, offers it to the handlers registered
// in the process and gives back the raw response the first of them left, or a fixed 500 response.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/PlatformKit/web/WebRequest.h"
#include "Frameworks/Foundation/Value.h"

class WebRelay {
public:
    using Handler = std::function<void(std::shared_ptr<pk::web::CWebRequest> request)>;

    // The daemon core owns one (its list is empty: the daemon registers no handler of its own).
    WebRelay() = default;
    WebRelay(const WebRelay&) = delete;
    WebRelay& operator=(const WebRelay&) = delete;

    void addHandler(Handler handler);
    // What a handler calls to answer: the complete response (status line, headers, blank line, body).
    void cacheResponse(const ns::UUID& requestIdentifier, ns::Data response);
    size_t cachedResponseCount() const;

    // The response bytes for one relayed request head.
    ns::Data listenerRequest(const std::string& head, const ns::UUID& listenerId);

    // The request the head describes, with a fresh identifier. Never throws for a malformed head.
    static std::shared_ptr<pk::web::CWebRequest> requestFromHead(const std::string& head, const ns::UUID& listenerId);
    static const ns::UUID& requestIdentifier(const pk::web::CWebRequest& request);
    // The answer when no handler answered.
    static ns::Data fallbackResponse();
    // The head as it may be logged: credential headers' values and the target's query hidden.
    static std::string loggableHead(const std::string& head);

private:
    mutable std::mutex mutex_;
    std::vector<Handler> handlers_;
    std::map<ns::UUID, ns::Data> cachedWebResponses_;
};
