// A test engine updater on the framework. What it does comes from "<program>.mode" beside it, one word
// and an optional number: "register <ms>" (registers after that delay), "never" (waits to be terminated),
// "exit" (ends at once), "empty" (no status pairs), "blanks" (status keys with blanks), "ignore-prepare"
// (never answers prepareBinary); anything else registers at once. Each call is printed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bxEngineSDK/EngineUpdater.h"

namespace {

std::string ownPath() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class TestUpdater final : public bxEngineSDK::EngineUpdaterProtocol {
public:
    explicit TestUpdater(std::string mode) : mode_(std::move(mode)) {}
    unsigned answers() const override { return kPrepareBinary | kShortStatus | kUpdateCatalogData | kDidUpdate; }
    void prepareBinary(unsigned long long mode) override {
        say("prepareBinary " + std::to_string(mode));
        if (mode_ != "ignore-prepare") return;
        // The reply never comes. The unload's exit must not wait for this thread: ended before the
        // framework's own handlers, which were registered earlier.
        std::atexit([] { ::_exit(0); });
        for (;;) ::pause();
    }
    std::optional<ns::Dictionary> shortStatus() override {
        say("shortStatus");
        if (mode_ == "empty") return std::nullopt;
        if (mode_ == "blanks") return ns::Dictionary{{"a b", "two words"}, {"   ", "blanks"}, {"plain", "kept"}};
        return ns::Dictionary{{"state", "ready"}};
    }
    void updateCatalogData() override { say("updateCatalogData"); }
    void didUpdate(unsigned long long flag) override { say("updated " + std::to_string(flag)); }

private:
    const std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
    std::ifstream modeFile(ownPath() + ".mode");
    std::string mode;
    long number = 0;
    modeFile >> mode >> number;
    if (mode == "exit") return 0;
    while (mode == "never") ::pause();
    if (mode == "register") std::this_thread::sleep_for(std::chrono::milliseconds(number));
    ns::ErrorPtr error;
    // Returns only when the updater could not register; unload ends the process with 0.
    bxEngineSDK::NativeEngineUpdater::registerAndRun(std::make_shared<TestUpdater>(mode), &error,
                                                     std::vector<std::string>(argv, argv + argc));
    say("not registered");
    return 1;
}
