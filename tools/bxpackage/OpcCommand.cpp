/*
 * Turns the opc command line into a signed package file. Handlers bound to local variables fill
 * the write options while ReadArguments runs; after that the identity is loaded, the parts folder
 * is read, the entries are built in memory and the archive is written. Nothing here catches
 * exceptions, so a failure in one of those steps reaches the caller instead of becoming an exit
 * code.
 */
#include <string>

#include "tools/bxpackage/Arguments.h"
#include "tools/bxpackage/Commands.h"
#include "tools/bxpackage/OpcWriter.h"

namespace bxpackage {
namespace {

constexpr char kUsage[] =
    "usage: bxpackage opc --parts <folder> --key <key.pem> --chain <chain.pem> --output <package>\n"
    "                     [--digest sha1|sha256|sha384|sha512] [--signature-digest <digest>]\n"
    "                     [--created <time>] [--modified <time>] [--version <text>]\n"
    "                     [--unsigned <part>]... [--manifest-omit <entry>]...\n"
    "\n"
    "Writes a signed OPC package of every file below the folder (part names are the files' relative\n"
    "paths) with its content types, package relationships, origin part, XML signature part, signature\n"
    "manifest and the RSA signature over the manifest.\n"
    "\n"
    "  --parts             the folder of parts\n"
    "  --key               PEM RSA private key of the signing certificate\n"
    "  --chain             PEM certificates, the signing certificate first (all go into the signature)\n"
    "  --output            the package file; written beside it and renamed over it\n"
    "  --digest            digest of the signed parts and of the manifest entries (default sha256)\n"
    "  --signature-digest  the signature's first digest method and the hash of the RSA signature over\n"
    "                      the manifest (default: --digest)\n"
    "  --created, --modified, --version\n"
    "                      write a core-properties part with these values (times as\n"
    "                      2024-05-01T10:00:00.0000000Z)\n"
    "  --unsigned          an archive entry the XML signature leaves out (a part's name, percent-encoded\n"
    "                      outside A-Z a-z 0-9 - . _ ~ /)\n"
    "  --manifest-omit     an archive entry the manifest leaves out, e.g. _rels/.rels or\n"
    "                      package/services/digital-signature/xml-signature/signature.psdsxs\n"
    "\n"
    "SHA-1 and the last two options exist to make packages a reader must refuse.\n";

}  // namespace

int RunOpc(int argc, char** argv) {
    PackageArguments package;
    OpcWriteOptions options;
    OpcCoreProperties core;
    bool withCore = false;
    // Makes the handler for one core field. The member pointer is captured by value because the
    // parameter is gone by the time the handler runs; core and withCore are still alive then, so
    // references do for them.
    const auto coreValue = [&](std::string OpcCoreProperties::*member) {
        return [&, member](const std::string& value) {
            core.*member = value;
            withCore = true;
        };
    };
    // The two repeatable options insert, so each use adds an entry; the others assign, so the last
    // use wins. Digest names are stored unchecked here and looked up in BuildOpcEntries.
    const OptionHandlers own = {
        {"--digest", [&](const std::string& value) { options.digest = value; }},
        {"--signature-digest", [&](const std::string& value) { options.signatureDigest = value; }},
        {"--created", coreValue(&OpcCoreProperties::created)},
        {"--modified", coreValue(&OpcCoreProperties::modified)},
        {"--version", coreValue(&OpcCoreProperties::version)},
        {"--unsigned", [&](const std::string& value) { options.unreferencedParts.insert(value); }},
        {"--manifest-omit", [&](const std::string& value) { options.manifestOmissions.insert(value); }},
    };
    // Tests whether a code is present, not its value: --help gives 0, which must still stop the
    // command.
    if (auto exit = ReadArguments("opc", argc, argv, kUsage, package, own)) return *exit;
    // Giving a core option is enough to add the part, even with an empty value.
    if (withCore) options.coreProperties = core;
    const SigningIdentity identity(package.key, package.chain);
    WriteZip(package.output, BuildOpcEntries(ReadPartsFolder(package.parts), identity, options));
    return 0;
}

}  // namespace bxpackage
