#pragma once
// BX_ADDRESS_SANITIZER is defined in the sanitizer build: g++ announces AddressSanitizer by a macro, clang by
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define BX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BX_ADDRESS_SANITIZER 1
#endif
#endif
