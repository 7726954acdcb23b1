// Any event the daemon could post, through the four C adapters: the input as an XPC message (each
// dictionary argument, as doNotification: would decode it) and as a property list, each given as it is and
// with its type set to each adapter's, so that every dictionary also reaches the conversion. The
// procedures read every byte they are handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/XPC/XPCWire.h"
#include "bxEngineSDK/CEvents.h"

namespace {

volatile uint64_t gSink;

void readGuids(const uint8_t* bytes, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += bytes[i];
    gSink = gSink + sum;
}

void jobProc(const QVJobEvent* event, int started, void*) {
    readGuids(reinterpret_cast<const uint8_t*>(event), sizeof *event);
    if (started != 0 && started != 1) std::abort();
}
void frameworkProc(int what, void*) { gSink = gSink + uint64_t(what); }
void resultProc(const QVResultEvent* event, const uint8_t* data, uint64_t length, void*) {
    readGuids(reinterpret_cast<const uint8_t*>(event), sizeof *event);
    if (!data) std::abort();
    readGuids(data, size_t(length));
}
void windowProc(int what, uint64_t start, uint64_t end, void*) {
    // Whole seconds only.
    if (start % 10'000'000 != 0 && start != UINT64_MAX) std::abort();
    if (end % 10'000'000 != 0 && end != UINT64_MAX) std::abort();
    gSink = gSink + uint64_t(what);
}

void feed(const ns::Dictionary& event) {
    for (uint32_t type = 0; type < 4; ++type) {
        QVEventSubscription request;
        std::memset(&request, 0, sizeof request);
        request.eventType = type;
        switch (type) {
            case 0:
                request.procedure.job = jobProc;
                break;
            case 1:
                request.procedure.framework = frameworkProc;
                break;
            case 2:
                request.procedure.result = resultProc;
                break;
            default:
                request.procedure.maintenanceWindow = windowProc;
                break;
        }
        const auto block = bxEngineSDK::cEventBlock(request);
        block(event);
        ns::Dictionary typed = event;
        typed.insert_or_assign("eventType", ns::Value(uint64_t{type}));
        block(typed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto message = ns::xpc::decodeMessage(data, size))
        for (const ns::Value& argument : message->arguments)
            if (const ns::Dictionary* event = argument.dictionary()) feed(*event);
    if (const auto value = ns::PropertyListSerialization::propertyListWithBytes(data, size))
        if (const ns::Dictionary* event = value->dictionary()) feed(*event);
    return 0;
}
