// LaunchTidewake's synchronous part (bundle, signature check, two prompt files) against the signature
// check alone, in interleaved pairs. Each launch is stopped at once, so the queue starts no tool and the
// files are removed: the pair measures what the caller waits for. Arguments: pairs, iterations per pair.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "qvagentd/Impls/RebootControlImpl.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

namespace fs = std::filesystem;
using ak::RebootControl::RebootLocksImpl;

// The returned value becomes the exit code: 1 when the temporary folder cannot be made or when a
// check or launch in the timed pairs failed, otherwise 0.
int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
    ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
    // mkdtemp replaces the six X's in place, so this must be a writable array; afterwards it holds
    // the real folder name.
    char pattern[] = "/tmp/bench-reboot.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const fs::path bundle = folder / "Tidewake.app";
    const fs::path program = bundle / "Contents/MacOS/Tidewake";
    // copy_file makes no folders, so the whole path down to MacOS has to exist first.
    fs::create_directories(program.parent_path());
    fs::copy_file(BENCH_ENGINE, program);
    ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value("Tidewake")},
                                               {"CFBundleIdentifier", ns::Value("com.brellix.Tidewake")}},
                                bundle / "Contents/Info.plist");
    // The chmod that follows sets the mode explicitly because the umask would otherwise strip
    // write bits; 01777 is world-writable with the sticky bit.
    fs::create_directories(folder / "tmp");
    ::chmod((folder / "tmp").c_str(), 01777);

    // The same lambda is the reference side and the seam inside the launch, so both sides of a
    // pair pay for the same check and the difference is the rest of the launch.
    const auto check = [](const std::string&, const std::string& executable) {
        return IsSignatureValid(ns::URL::fileURLWithPath(executable), true, {});
    };
    const std::map<std::string, std::vector<uint8_t>> parts = {{"reboot/strings.json", std::vector<uint8_t>(2048, '{')},
                                                               {"reboot/icon.png", std::vector<uint8_t>(32768, 7)}};
    RebootLocksImpl::Seams seams;
    seams.validateSignature = check;
    // Captures parts by reference, so the map must outlive impl; at() throws for a name other than
    // the two keys, which have to match the last two arguments of options.
    seams.readPolicyPart = [&](const std::string& part) { return parts.at(part); };
    RebootLocksImpl impl({folder.string(), "com.brellix", (folder / "tmp").string()}, seams);
    const ak::reboot::RebootOptions options(true, pk::CUtcDateTime::Now(), "Update", false,
                                            ak::reboot::Options::allowPostpone, 60, 1, 0, "Brellix Agent", "", 60, true,
                                            false, false, "reboot/strings.json", "reboot/icon.png");
    // Shared by both sides and never reset. Once it is true the || skips further checks and
    // launches, so the timings printed after a failure mean nothing.
    bool failed = false;
    const auto result = benchpairs::runPairs(
        count, n, [&] { failed = failed || !check("com.brellix.Tidewake", program.string()); },
        [&] {
            // A result other than 0 counts as a failure. TerminateTidewake runs inside the timed
            // body, so its cost is part of the launch side's figure.
            failed = failed || impl.LaunchTidewake(options, [](ak::reboot::TidewakeExitCode) {}) != 0;
            impl.TerminateTidewake();
        });
    benchpairs::printPairs("LaunchTidewake (check, two files) vs the signature check", count, result);
    fs::remove_all(folder);
    if (failed) std::fprintf(stderr, "a check or a launch failed\n");
    return failed ? 1 : 0;
}

}  // namespace

// runProgram returns, with its locals destroyed, before program.exit is entered, while context is
// still alive.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
