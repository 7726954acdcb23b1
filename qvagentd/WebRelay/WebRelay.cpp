/*
 * Turns the head of a relayed HTTP request into a request object, offers it to the registered
 * handlers in order and returns the first answer. A handler answers indirectly: it calls
 * cacheResponse with the request's identifier, and listenerRequest looks that identifier up after
 * the handler returns. The handler list and the response cache share one mutex, which is not held
 * while a handler runs. Without an answer the caller gets a fixed 500 response.
 */
#include "qvagentd/WebRelay/WebRelay.h"

#include <exception>
#include <string_view>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/web/WebImpl.h"

#define RELAY_LOG(level, ...) writeToLog(BXLogCategoryWebListener, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr std::string_view kBaseUrl = "http://localhost";
constexpr std::string_view kFallbackBody = "No handler found for request.\r\n";

// Returns at least one part, since the text after the last separator is added even when empty:
// "a\r\n" gives "a" and "". The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Header names are case-insensitive in HTTP, so "cookie" has to match as well.
bool isCredentialHeader(std::string_view name) {
    for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (pk::CString::RawCaseInsensitiveCompare(std::string(name).c_str(), secret) == 0) return true;
    return false;
}

}  // namespace

void WebRelay::addHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void WebRelay::cacheResponse(const ns::UUID& requestIdentifier, ns::Data response) {
    std::lock_guard lock(mutex_);
    cachedWebResponses_[requestIdentifier] = std::move(response);
}

size_t WebRelay::cachedResponseCount() const {
    std::lock_guard lock(mutex_);
    return cachedWebResponses_.size();
}

// Returns a reference into the request, or to a static nil identifier when it has none, so the
// result must not be kept longer than the request.
const ns::UUID& WebRelay::requestIdentifier(const pk::web::CWebRequest& request) {
    static const ns::UUID none;
    const auto& identifier = request.GetImpl().identifier;
    return identifier ? *identifier : none;
}

std::shared_ptr<pk::web::CWebRequest> WebRelay::requestFromHead(const std::string& head, const ns::UUID& listenerId) {
    auto request = std::make_shared<pk::web::CWebRequest>();
    // Set before any parsing, so that even a malformed head yields a request that can be answered.
    request->GetImpl().identifier = ns::UUID::random();
    const auto lines = split(head, "\r\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            const auto parts = split(lines[0], " ");
            // Leaves the verb and URL unset but goes on to the header lines.
            if (parts.size() < 3) continue;
            const std::string method(parts[0]);
            const auto verb = pk::web::StringToHttpVerb(method);
            if (!verb) {
                RELAY_LOG(BXLogLevelError, "Received invalid verb '%@' from listener %@", method,
                          listenerId.UUIDString());
                continue;
            }
            request->SetVerb(*verb);
            // Only a path may follow the base: a target such as "@host/" would move the URL to another host.
            if (parts[1].starts_with("/"))
                request->SetUrl(pk::CUrl(std::string(kBaseUrl) + std::string(parts[1])));
            else
                RELAY_LOG(BXLogLevelError, "Received a request target that is not a path from listener %@",
                          listenerId.UUIDString());
            continue;
        }
        const auto parts = split(lines[i], ":");
        // Only lines with exactly one colon become headers; "Host: localhost:8080" splits into
        // three parts and is dropped. The value keeps its leading space.
        if (parts.size() == 2) request->SetHeaderValue(std::string(parts[0]), std::string(parts[1]));
    }
    return request;
}

ns::Data WebRelay::fallbackResponse() {
    std::string text = "HTTP/1.1 500\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(kFallbackBody.size()) + "\r\n\r\n" + std::string(kFallbackBody);
    return ns::Data(text.begin(), text.end());
}

std::string WebRelay::loggableHead(const std::string& head) {
    const auto lines = split(head, "\r\n");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line(lines[i]);
        if (i == 0) {
            // A query may carry a token.
            if (const auto query = line.find('?'); query != std::string::npos) {
                const auto end = line.find(' ', query);
                // Replaces what lies between the question mark and the next space. In "GET
                // /a?token=s3cret HTTP/1.1" these are at 6 and 19, so 19 - 6 - 1 = 12 characters
                // go. Without a space, the rest of the line goes.
                line.replace(query + 1, end == std::string::npos ? std::string::npos : end - query - 1, "<hidden>");
            }
        } else if (const auto colon = line.find(':');
                   colon != std::string::npos && isCredentialHeader(std::string_view(line).substr(0, colon))) {
            line = line.substr(0, colon + 1) + " <hidden>";
        }
        if (i) out += "\r\n";
        out += line;
    }
    return out;
}

ns::Data WebRelay::listenerRequest(const std::string& head, const ns::UUID& listenerId) {
    RELAY_LOG(BXLogLevelVerbose, "Received header: %@\nFrom listener: %@", loggableHead(head), listenerId.UUIDString());
    const auto request = requestFromHead(head, listenerId);
    // A copy, so the lookup key stays the same whatever a handler does with the shared request.
    const ns::UUID identifier = requestIdentifier(*request);

    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy of the list, so a handler may call addHandler without deadlocking or
        // disturbing the loop; the new handler is first used for the next request.
        handlers = handlers_;
    }
    std::optional<ns::Data> response;
    // Handlers run unlocked: one may take long or call back into the relay.
    for (const auto& handler : handlers) {
        try {
            handler(request);
        } catch (const std::exception& e) {
            // One failing component must not take the daemon down or keep the others from answering.
            RELAY_LOG(BXLogLevelError, "A web request handler failed: %s", e.what());
        }
        // Looked up even after an exception, so a handler that cached its answer and then threw
        // has still answered.
        std::lock_guard lock(mutex_);
        if (auto found = cachedWebResponses_.find(identifier); found != cachedWebResponses_.end()) {
            response = std::move(found->second);
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Moving the response out leaves its map entry behind; without this erase the cache would
        // grow with each answered request.
        cachedWebResponses_.erase(identifier);
    }
    return response ? std::move(*response) : fallbackResponse();
}
