/*
 * Hands out random UUIDs as handles for key texts and looks the texts up again by handle. The map
 * serves the lookups and the deque keeps the order of adding; they change together under one lock,
 * so both hold the same UUIDs. A lookup does not move its entry, so the oldest added goes first,
 * however recently it was read.
 */
#include "qvagentd/EngineSDK/EncryptionContextStore.h"

#include <algorithm>

// At least 1, so the loop that makes room never calls front() on an empty deque.
EncryptionContextStore::EncryptionContextStore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

ns::Data EncryptionContextStore::addEncryptionKey(const KeyText& keyText) {
    std::lock_guard lock(lock_);
    ns::UUID context = ns::UUID::random();
    // A repeat of a random UUID is not expected, but must not leave a second order entry behind.
    while (keys_.count(context) != 0) context = ns::UUID::random();
    while (order_.size() >= capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    keys_.emplace(context, keyText);
    order_.push_back(context);
    const auto& bytes = context.bytes();
    return ns::Data(bytes.begin(), bytes.end());
}

std::optional<EncryptionContextStore::KeyText> EncryptionContextStore::retrieveEncryptionKey(
    const ns::Data& context) const {
    const auto id = dataToUUID(context);
    if (!id) return std::nullopt;
    std::lock_guard lock(lock_);
    const auto found = keys_.find(*id);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

std::optional<ns::UUID> EncryptionContextStore::dataToUUID(const ns::Data& data) {
    if (data.size() < 16) return std::nullopt;
    ns::UUID::Bytes bytes{};
    std::copy_n(data.begin(), bytes.size(), bytes.begin());
    return ns::UUID(bytes);
}

std::size_t EncryptionContextStore::size() const {
    std::lock_guard lock(lock_);
    return keys_.size();
}
