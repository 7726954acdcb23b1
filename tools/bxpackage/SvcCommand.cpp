#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tools/bxpackage/Commands.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"
#include "tools/bxpackage/ZipWriter.h"

namespace bxpackage {
namespace {

constexpr const char* kUsage =
    "usage: bxpackage svc --parts DIR --key KEY.pem --chain CHAIN.pem --output FILE [options]\n"
    "\n"
    "Writes a signed versioned container: every file below DIR is a part (named by its path relative\n"
    "to DIR), listed with its SHA-256 digest in a manifest signed with the RSA key.\n"
    "\n"
    "  --parts DIR          the folder of parts\n"
    "  --key KEY.pem        the signing certificate's RSA private key (PEM)\n"
    "  --chain CHAIN.pem    PEM certificates: the signing certificate first, then its issuers\n"
    "  --output FILE        the container to write (written beside it, then renamed over it)\n"
    "  --cms                also write the CMS form of the signature (readers verify it instead)\n"
    "  --created-on TEXT    the creation time, e.g. 2026-01-31T12:00:00Z (default: now, UTC)\n"
    "  --version TEXT       the container's version (default: 1.0.0.0)\n"
    "  --help               this text\n";

}  // namespace

int RunSvc(int argc, char** argv) {
    std::string parts, key, chain, output;
    SvcOptions options;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--cms") {
            options.cms = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bxpackage svc: %s needs a value\n%s", option.c_str(), kUsage);
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--parts")
            parts = value;
        else if (option == "--key")
            key = value;
        else if (option == "--chain")
            chain = value;
        else if (option == "--output")
            output = value;
        else if (option == "--created-on")
            options.createdOn = value;
        else if (option == "--version")
            options.version = value;
        else {
            std::fprintf(stderr, "bxpackage svc: unknown option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }
    if (parts.empty() || key.empty() || chain.empty() || output.empty()) {
        std::fprintf(stderr, "bxpackage svc: --parts, --key, --chain and --output are required\n%s", kUsage);
        return 2;
    }
    const SigningIdentity identity(key, chain);
    WriteZip(output, BuildSvcEntries(ReadPartsFolder(parts), identity, options));
    return 0;
}

}  // namespace bxpackage
