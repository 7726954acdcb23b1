// The unified log's handles and message types alone, for headers that name them without writing or reading
// the store (Log.h has the rest).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace oslog {

// Message types; the values are those the log's consumers and custom facilities see.
enum class Type : std::uint8_t {
    Default = 0x00,
    Info = 0x01,
    Debug = 0x02,
    Error = 0x10,
    Fault = 0x11,
};

// A log handle: where a message is filed. The default handle has empty subsystem and category.
class Handle {
public:
    Handle(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};
using Log = std::shared_ptr<const Handle>;

}  // namespace oslog
