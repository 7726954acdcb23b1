#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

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
    std::string parts, key, chain, out;
    OpcWriteOptions options;
    OpcCoreProperties core;
    bool withCore = false;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bxpackage opc: %s needs a value\n%s", option.c_str(), kUsage);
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
            out = value;
        else if (option == "--digest")
            options.digest = value;
        else if (option == "--signature-digest")
            options.signatureDigest = value;
        else if (option == "--created")
            core.created = value, withCore = true;
        else if (option == "--modified")
            core.modified = value, withCore = true;
        else if (option == "--version")
            core.version = value, withCore = true;
        else if (option == "--unsigned")
            options.unreferencedParts.insert(value);
        else if (option == "--manifest-omit")
            options.manifestOmissions.insert(value);
        else {
            std::fprintf(stderr, "bxpackage opc: unknown option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }
    if (parts.empty() || key.empty() || chain.empty() || out.empty()) {
        std::fprintf(stderr, "bxpackage opc: --parts, --key, --chain and --output are required\n%s", kUsage);
        return 2;
    }
    if (withCore) options.coreProperties = core;
    const SigningIdentity identity(key, chain);
    WriteZip(out, BuildOpcEntries(ReadPartsFolder(parts), identity, options));
    return 0;
}

}  // namespace bxpackage
