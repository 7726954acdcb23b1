// Any bytes as a package's distribution, package information and Bom; what a parser takes must read back
// the same from its own written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/pkginstall/PackageFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto ids = pkginstall::parseDistribution(text, error))
        if (!pkginstall::parseDistribution(pkginstall::formatDistribution(*ids), error)) std::abort();
    if (auto info = pkginstall::parsePackageInfo(text, error))
        if (!pkginstall::parsePackageInfo(pkginstall::formatPackageInfo(*info), error)) std::abort();
    if (auto bom = pkginstall::parseBom(text, error)) {
        auto again = pkginstall::parseBom(pkginstall::formatBom(*bom), error);
        if (!again || again->size() != bom->size()) std::abort();
        for (size_t i = 0; i < bom->size(); ++i)
            if ((*again)[i].path != (*bom)[i].path || (*again)[i].mode != (*bom)[i].mode ||
                (*again)[i].linkTarget != (*bom)[i].linkTarget)
                std::abort();
    }
    return 0;
}
