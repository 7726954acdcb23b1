/*
 * Wipes memory through explicit_bzero; a null pointer or zero size does nothing.
 */
#include "Common/PlatformKit/core/ZeroMemory.h"

#include <string.h>

namespace qvstd::details {

void SecureZero(void* data, std::size_t size) noexcept {
    if (data && size) explicit_bzero(data, size);
}

}  // namespace qvstd::details
