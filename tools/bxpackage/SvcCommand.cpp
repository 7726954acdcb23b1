/*
 * Runs the svc command: it turns the command line into options, loads the signing identity and the
 * parts, and writes the signed container. The whole archive is built in memory before the output
 * is touched. Errors thrown on the way are left to the caller.
 */
#include <string>

#include "tools/bxpackage/Arguments.h"
#include "tools/bxpackage/Commands.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"
#include "tools/bxpackage/ZipWriter.h"

namespace bxpackage {
namespace {

constexpr const char* kSvcUsage =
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
    PackageArguments package;
    SvcOptions options;
    // These handlers write straight into options through references, so options must be declared
    // first and outlive the parsing.
    const OptionHandlers own = {
        {"--created-on", [&](const std::string& value) { options.createdOn = value; }},
        {"--version", [&](const std::string& value) { options.version = value; }},
    };
    const OptionHandlers flags = {{"--cms", [&](const std::string&) { options.cms = true; }}};
    // A returned value means the run ends here with that exit code, as after help or a mistake on
    // the command line.
    if (auto exit = ReadArguments("svc", argc, argv, kSvcUsage, package, own, flags)) return *exit;
    const SigningIdentity identity(package.key, package.chain);
    // The arguments are evaluated before WriteZip runs, so an unreadable part or a failed
    // signature leaves an existing output file as it was.
    WriteZip(package.output, BuildSvcEntries(ReadPartsFolder(package.parts), identity, options));
    return 0;
}

}  // namespace bxpackage
