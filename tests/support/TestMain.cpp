// The main of every test program: the tests run between the program object's start and its orderly end.
// Started as "--bx-child <name> …", it runs that child entry point instead (see Child.h).
//
// "--bx-case-results=<folder>" (the shared run of cmake/test-runner.py) leaves one file a case in that
// folder: "<case>.started" when it begins and "<case>.result" (passed, failed or skipped) when it ends, so
// the runner can tell which case a crash or a hang happened in and CTest's check of every case reads its
// own outcome.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Frameworks/Program/Program.h"
#include "tests/support/Child.h"
#include "tests/support/TestContext.h"

namespace {

class CaseResults : public ::testing::EmptyTestEventListener {
public:
    explicit CaseResults(std::string folder) : folder_(std::move(folder)) {}

    void OnTestStart(const ::testing::TestInfo& test) override { write(path(test, ".started"), ""); }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        const auto* result = test.result();
        const char* outcome = result->Failed() ? "failed\n" : result->Skipped() ? "skipped\n" : "passed\n";
        // Whole or absent: the check never reads half a file.
        const auto final = path(test, ".result");
        write(final + ".part", outcome);
        std::rename((final + ".part").c_str(), final.c_str());
    }

private:
    // The case's full name with '/' (parameterised cases) as '+', the name the CTest script uses.
    std::string path(const ::testing::TestInfo& test, const char* suffix) const {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (auto& c : name) {
            if (c == '/') c = '+';
        }
        return folder_ + "/" + name + suffix;
    }

    static void write(const std::string& file, const char* text) {
        if (auto* f = std::fopen(file.c_str(), "w")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    }

    std::string folder_;
};

// Takes "--bx-case-results=<folder>" out of argv (neither GoogleTest nor the program object sees it).
std::string takeResultsFolder(int& argc, char** argv) {
    static constexpr char kFlag[] = "--bx-case-results=";
    std::string folder;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
            folder = argv[i] + sizeof(kFlag) - 1;
        } else {
            argv[out++] = argv[i];
        }
    }
    argv[out] = nullptr;
    argc = out;
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    bxtest::runChildEntryIfAsked(argc, argv);
    const auto resultsFolder = takeResultsFolder(argc, argv);
    lifetime::Program program(argc, argv);
    const auto context = bxtest::makeTestContext();
    ::testing::InitGoogleMock(&argc, argv);
    if (!resultsFolder.empty()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new CaseResults(resultsFolder));
    }
    program.exit(RUN_ALL_TESTS());
}
