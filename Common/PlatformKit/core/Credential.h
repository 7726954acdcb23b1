#pragma once
// pk::CCredential: a user name and password, held in wiping memory and wiped again when destroyed (text
// short enough to sit inside the string object itself never reaches the allocator).

#include "Common/PlatformKit/core/ZeroMemory.h"

namespace pk {

class CCredential {
public:
    CCredential() = default;
    CCredential(qvstd::zeromemory_string user, qvstd::zeromemory_string pass)
        : userName(std::move(user)), password(std::move(pass)) {}
    CCredential(const CCredential&) = default;
    CCredential& operator=(const CCredential&) = default;
    ~CCredential() {
        qvstd::details::SecureZero(userName.data(), userName.size());
        qvstd::details::SecureZero(password.data(), password.size());
    }

    qvstd::zeromemory_string userName;
    qvstd::zeromemory_string password;
};

}  // namespace pk
