// What a control-protocol peer controls: the index text of a dispatch and the fields of the peer download
// settings object. The first byte picks the list length; the rest is the index text, then the fields of a
// settings object cut from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "qvagentd/ControlService/AgentCtlTasks.h"

namespace {

ns::Value fuzzValue(uint8_t kind, const std::string& text) {
    switch (kind % 6) {
        case 0:
            return ns::Value(text);
        case 1:
            return ns::Value(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
        case 2:
            return ns::Value(static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10)));
        case 3:
            return ns::Value(!text.empty());
        case 4:
            return ns::Value(ns::Data(text.begin(), text.end()));
        default:
            return ns::Value();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t count = data[0];
    if (const auto index = agentctl::taskIndex(text, count); index && *index >= count) std::abort();

    static const char* const keys[] = {"multicastAddressIPv4", "multicastAddressIPv6", "cacheDirectory",
                                       "detectVpnKeywords",    "multicastPort",        "shareWithPeers",
                                       "downloadFromPeers",    "verboseLogging",       "other"};
    ns::CodedObject object{"PeerDownloadServiceSettings", {}};
    for (size_t at = 0; at + 2 < text.size(); at += 8) {
        const auto key = static_cast<uint8_t>(text[at]) % 9;
        object.fields[keys[key]] = fuzzValue(static_cast<uint8_t>(text[at + 1]), text.substr(at + 2, 6));
    }
    if (const auto settings = PeerDownloadServiceSettings::decode(ns::Value(object))) {
        // What decodes encodes to an object that decodes to the same settings.
        if (PeerDownloadServiceSettings::decode(settings->encode()) != settings) std::abort();
        (void)settings->description();
    }
    return 0;
}
