// A server's header lines (the input split at line feeds, each handed over with its line end, as libcurl
// does): the response built from what is kept must always reach the client, that is, encode as an XPC
// reply, and the bound on a response's lines must hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Fetchling/Service/ResponseHeaders.h"
#include "Frameworks/XPC/XPCWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fetchling::ResponseHeaders headers;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    size_t sinceStatus = 0;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        const bool status = line.size() >= 5 && (line[0] | 0x20) == 'h' && (line[1] | 0x20) == 't' &&
                            (line[2] | 0x20) == 't' && (line[3] | 0x20) == 'p' && line[4] == '/';
        sinceStatus = status ? 0 : sinceStatus + line.size();
        const bool kept = headers.addLine(line);
        if (kept != (sinceStatus <= fetchling::ResponseHeaders::kMaxBytes)) std::abort();
        if (!kept) return 0;
    }
    ns::xpc::Message reply;
    reply.kind = ns::xpc::MessageKind::Reply;
    reply.arguments.push_back(ns::Value(headers.dictionary()));
    std::string error;
    if (!ns::xpc::encodeMessage(reply, &error)) std::abort();  // a server could make a reply undeliverable
    headers.offeredChallenges();
    return 0;
}
