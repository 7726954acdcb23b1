// EncryptionContextStore: the daemon's map from an encryption context (16 random bytes an engine holds) to
// the key text that protects one value. Engines only ever hold contexts; the key texts never leave the
// daemon and live in memory that is wiped when freed. Contexts die with the process. The map is bounded:
// every protect, read and credential adds one, so past the bound the oldest is dropped and answers as one
// from before a restart does.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Frameworks/Foundation/Value.h"

class EncryptionContextStore {
public:
    using KeyText = qvstd::zeromemory_string;
    static constexpr std::size_t kDefaultCapacity = 65536;

    explicit EncryptionContextStore(std::size_t capacity = kDefaultCapacity);

    // A new random context for the key text, as its 16 raw bytes.
    ns::Data addEncryptionKey(const KeyText& keyText);
    // The key text under the context's first 16 bytes; none for a shorter, unknown or dropped context.
    std::optional<KeyText> retrieveEncryptionKey(const ns::Data& context) const;
    // The UUID of the first 16 bytes; none for fewer.
    static std::optional<ns::UUID> dataToUUID(const ns::Data& data);

    std::size_t size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::map<ns::UUID, KeyText> keys_;
    std::deque<ns::UUID> order_;
};
