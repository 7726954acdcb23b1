#pragma once
// Atomic<T>: a value that several threads read and write (the tool's prompt runner, read by its signal
// handlers). Reads run side by side; a write waits for running reads, and every later read sees it.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>

namespace tidewake {

template <class Value>
class Atomic {
public:
    explicit Atomic(Value wrappedValue = Value(), std::source_location where = std::source_location::current())
        : label_("com.brellix.app.atomic." + std::filesystem::path(where.file_name()).filename().string() + "." +
                 std::to_string(where.line())),
          value_(std::move(wrappedValue)) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;

    Value get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(Value value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value and returns the one it held, in one step (a reader never sees a value twice taken).
    Value exchange(Value value) {
        std::unique_lock lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    // Names the guard as its creator's file and line, for diagnostics.
    const std::string& label() const { return label_; }

private:
    const std::string label_;
    mutable std::shared_mutex mutex_;
    Value value_;
};

}  // namespace tidewake
