// codesign: signs programs with a key and its certificate chain, verifies them and shows who signed them,
// and makes the development identity the build signs with.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/Security/CodeSigning.h"
#include "tools/codesign/CodeSigner.h"

namespace {

// Returns 2 so callers can write return usage(); a wrong command line is thereby told apart from a
// failed operation, which gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: codesign sign --key <key.pem> --chain <chain.pem> --identifier <id> <file>...\n"
                 "       codesign verify [--anchors <folder>] [--requirement <text>] <file>...\n"
                 "       codesign identity --team <team identifier> <folder>\n"
                 "verify checks the signature and its chain against the code-signing anchors (--anchors: that\n"
                 "folder instead) and prints the identifier and the chain, signing certificate first.\n");
    return 2;
}

// Shared by all commands. An empty text means the option was not given, so an explicit empty value
// counts as missing too.
struct Arguments {
    std::string key, chain, identifier, anchors, requirement, team;
    std::vector<std::string> files;
};

// Expects the arguments after the command word. An option given twice keeps its last value, an
// unknown one starting with "--" fails, and so does a line without any file. Whether an option
// suits the command is not checked here.
bool parse(int argc, char** argv, Arguments& a) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value, so the loop does not see it as a file: for "--key k.pem
        // prog", the key is taken at i = 1 and the loop goes on at i = 2. The value is taken even
        // if it starts with "--".
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--key")
            ok = next(a.key);
        else if (arg == "--chain")
            ok = next(a.chain);
        else if (arg == "--identifier")
            ok = next(a.identifier);
        else if (arg == "--anchors")
            ok = next(a.anchors);
        else if (arg == "--requirement")
            ok = next(a.requirement);
        else if (arg == "--team")
            ok = next(a.team);
        else if (arg.rfind("--", 0) == 0)
            ok = false;
        else
            a.files.push_back(arg);
        if (!ok) return false;
    }
    return !a.files.empty();
}

// Returns the value in quotes, or a bare nil if no entry has the label, so an absent field differs
// from an empty one, shown as ''. If a label occurs more than once, the last entry wins.
std::string field(const ns::Array& entries, std::string_view label) {
    std::string value = "nil";
    for (const auto& entry : entries)
        if (entry.stringForKey(sec::kSecPropertyKeyLabel) == std::string(label))
            value = "'" + entry.stringForKey(sec::kSecPropertyKeyValue).value_or("") + "'";
    return value;
}

void printSigningInformation(const sec::SecStaticCodeRef& code) {
    ns::Dictionary info;
    // Prints nothing on failure: the caller has already printed the file's result, and this is
    // only additional detail.
    if (sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &info) != sec::errSecSuccess) return;
    if (auto it = info.find(sec::kSecCodeInfoIdentifier); it != info.end() && it->second.string())
        std::printf("Identifier=%s\n", it->second.string()->c_str());
    auto certs = info.find(sec::kSecCodeInfoCertificates);
    if (certs == info.end() || !certs->second.array()) return;
    int index = 0;
    for (const auto& der : *certs->second.array()) {
        sec::SecCertificateRef cert = der.data() ? sec::SecCertificateCreateWithData(*der.data()) : nullptr;
        ns::ErrorPtr error;
        auto values = sec::SecCertificateCopyValues(cert, &error);
        const ns::Value all = values ? ns::Value(std::move(*values)) : ns::Value();
        const ns::Value* subject = all.find(sec::kSecOIDX509V1SubjectName);
        const ns::Value* list = subject ? subject->find(sec::kSecPropertyKeyValue) : nullptr;
        if (!list || !list->array()) {
            // An unreadable certificate still uses up its number, so each index stays the position
            // in the chain.
            std::printf("Authority[%d]: unreadable\n", index++);
            continue;
        }
        const ns::Array& e = *list->array();
        std::printf("Authority[%d]: CN=%s UID=%s O=%s OU=%s\n", index++, field(e, sec::kSecOIDCommonName).c_str(),
                    field(e, sec::kSecOIDX509V1CertificateSubjectUniqueId).c_str(),
                    field(e, sec::kSecOIDOrganizationName).c_str(),
                    field(e, sec::kSecOIDOrganizationalUnitName).c_str());
    }
}

int verify(const Arguments& a) {
    // Must come before the checks below, since the chosen folder is handed over through the
    // environment. The 1 replaces a value already set there.
    if (!a.anchors.empty()) ::setenv("BX_CODESIGN_ANCHORS_DIR", a.anchors.c_str(), 1);
    sec::SecRequirementRef requirement;
    if (!a.requirement.empty()) {
        const sec::OSStatus status = sec::SecRequirementCreateWithString(a.requirement, 0, &requirement);
        // A requirement that does not parse ends the run with 2 before any file is looked at, as a
        // mistake in the command line.
        if (status != sec::errSecSuccess) {
            std::fprintf(stderr, "codesign: %s (%d)\n", sec::SecCopyErrorMessageString(status).c_str(), status);
            return 2;
        }
    }
    // One failing file makes the result 1, but the files after it are still checked.
    int result = 0;
    for (const auto& file : a.files) {
        sec::SecStaticCodeRef code;
        std::error_code ec;
        const std::string absolute = std::filesystem::absolute(file, ec).string();
        sec::OSStatus status =
            sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(ec ? file : absolute), 0, &code);
        ns::ErrorPtr error;
        if (status == sec::errSecSuccess)
            status = sec::SecStaticCodeCheckValidityWithErrors(code, 0, requirement, &error);
        if (status == sec::errSecSuccess) {
            std::printf("%s: valid\n", file.c_str());
        } else {
            std::string detail;
            if (error)
                if (auto d = error->userInfo().find(sec::kSecCSErrorDetailKey);
                    d != error->userInfo().end() && d->second.string())
                    detail = " [" + *d->second.string() + "]";
            std::printf("%s: %s (%d)%s\n", file.c_str(), sec::SecCopyErrorMessageString(status).c_str(), status,
                        detail.c_str());
            result = 1;
        }
        // Also runs for a file that failed the check, so the user can see who signed something
        // that is not accepted.
        if (code) printSigningInformation(code);
    }
    return result;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    Arguments a;
    // Options are parsed before the command is looked at; an unknown command falls through to the
    // last usage().
    if (!parse(argc - 2, argv + 2, a)) return usage();
    try {
        if (command == "sign") {
            if (a.key.empty() || a.chain.empty() || a.identifier.empty()) return usage();
            // Files are signed one after another; the first failure throws, so earlier files stay
            // signed and later ones are not touched.
            for (const auto& file : a.files) codesign::signFile(file, a.identifier, a.key, a.chain);
            return 0;
        }
        if (command == "verify") return verify(a);
        if (command == "identity") {
            // The folder arrives in files like any other plain argument, and exactly one is
            // accepted.
            if (a.team.empty() || a.files.size() != 1) return usage();
            codesign::makeDevelopmentIdentity(a.files.front(), a.team);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "codesign %s: %s\n", command.c_str(), e.what());
        return 1;
    }
    return usage();
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // runProgram returns its status instead of exiting, so each result ends the process through
    // program, which is still alive here.
    program.exit(runProgram(argc, argv));
}
