// A signed program's bytes without its signature (the CMS and the footer the signer appended): a program
// that fails the code-signature check with everything else as built. Empty when the file cannot be read or
// carries no signature.
#pragma once

#include <filesystem>
#include <string>

#include "Frameworks/Security/CodeSignatureFormat.h"
#include "tests/support/FileText.h"

namespace bxtest {

inline std::string unsignedImage(const std::filesystem::path& signedProgram) {
    std::string bytes = fileText(signedProgram);
    const size_t footerSize = sec::codesignature::kFooterSize;
    if (bytes.size() < footerSize) return {};
    const auto footer = sec::codesignature::parseFooter(
        reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - footerSize));
    if (!footer || bytes.size() - footerSize < footer->cmsLength) return {};
    bytes.resize(bytes.size() - footerSize - footer->cmsLength);
    return bytes;
}

}  // namespace bxtest
