#pragma once
// A small desktop of a test's own: a virtual X server (Xvfb) on a display number it picks itself, reached
// only through its abstract socket with an xauth cookie, and a window manager (openbox), so minimising,
// restoring, keep-above and closing act as on a desktop. xdotool finds windows and types; ImageMagick's
// import takes screenshots. Everything ends with the object (by pid).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace bxtest {

class XDesktop {
public:
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 768;

    // Who may connect: only holders of the cookie (XAUTHORITY of client()), or any local client (for a
    // program started as another account whose home holds no cookie of ours).
    enum class Access { cookie, anyLocalClient };

    explicit XDesktop(Access access = Access::cookie) : dir_("xdesktop", 0755) {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/openbox", "/usr/bin/xdotool",
                                 "/usr/bin/xprop", "/usr/bin/import"})
            if (::access(tool, X_OK) != 0) {
                whyNot_ = std::string("no ") + tool;
                lacking_ = true;
                return;
            }
        authority_ = dir_.path() / "Xauthority";
        std::random_device random;
        char cookie[33];
        for (int i = 0; i < 16; ++i) std::snprintf(cookie + 2 * i, 3, "%02x", random() & 0xff);
        cookie_ = cookie;
        // The server reads every cookie of its file; clients look one up by the display's number, added below.
        if (run(tool("/usr/bin/xauth", {"-f", authority_.string(), "add", ":0", ".", cookie_})).status != 0) {
            whyNot_ = "xauth failed";
            return;
        }
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        // No reset when the last client leaves: the window manager's first look (an xprop that comes and goes
        // before openbox connects) would otherwise reset the server under openbox's connection, and openbox
        // then ends with status 1.
        std::vector<std::string> arguments{
            "-displayfd", "3",   "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
            "-nolisten",  "tcp", "-noreset"};
        if (access == Access::cookie) arguments.insert(arguments.end(), {"-auth", authority_.string()});
        auto launch = Launch::program("/usr/bin/Xvfb", arguments);
        launch.files = {{pipeFds[1], 3}};
        launch.captureErrors = true;
        server_ = std::make_unique<Child>(launch);
        ::close(pipeFds[1]);
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipeFds[0]);
        if (number.empty()) {
            whyNot_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + number;
        run(tool("/usr/bin/xauth", {"-f", authority_.string(), "add", display_, ".", cookie_}));
        ::chmod(authority_.c_str(), 0600);
        auto manager = client("/usr/bin/openbox", {"--sm-disable"});
        // Openbox says why it ends on its standard output, not its standard error: both go to a file, which
        // nothing must drain and which programs it starts cannot hold open against a reader.
        const std::filesystem::path managerLog = dir_.path() / "openbox.log";
        const int logFd = ::open(managerLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd >= 0) manager.files = {{logFd, 1}, {logFd, 2}};
        manager_ = std::make_unique<Child>(manager);
        if (logFd >= 0) ::close(logFd);
        // The window manager is up once it names its check window on the root.
        // Each look starts a program: a loaded machine can take tens of seconds to bring openbox up.
        if (!lookUntil(
                [&] {
                    return run(client("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})).out.find("window id") !=
                           std::string::npos;
                },
                std::chrono::seconds(90))) {
            // Say why, so that a run that fails here shows it: an openbox that ended, or one still starting,
            // and the server under it (openbox ends quietly when its display goes).
            const bool ended = manager_->waitFor(std::chrono::milliseconds(0));
            if (!ended) manager_->signal(SIGTERM);
            const int status = manager_->wait();
            whyNot_ =
                "openbox did not start (" +
                (ended ? "it ended with status " + std::to_string(status) : std::string("still starting after 90 s")) +
                "; its output: " + firstBytes(managerLog, 4096) + ")";
            if (server_->waitFor(std::chrono::milliseconds(0)))
                whyNot_ += "; Xvfb on " + display_ + " had ended with status " + std::to_string(server_->wait()) +
                           " (its standard error: " + server_->errors() + ")";
            else
                whyNot_ += "; Xvfb on " + display_ + " still runs";
            manager_.reset();
            display_.clear();
        }
    }
    ~XDesktop() {
        if (manager_) manager_->signal(SIGTERM);
        manager_.reset();
        if (server_) server_->signal(SIGTERM);
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool available() const { return !display_.empty(); }
    const std::string& whyNot() const { return whyNot_; }
    // A tool is not installed, as against a desktop that did not come up.
    bool lacking() const { return lacking_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& authority() const { return authority_; }
    const std::string& cookie() const { return cookie_; }

    // GTK on X11 with its software renderer and no accessibility bus, for every window a test shows. GL off
    // too: GTK on X11 otherwise sets up OpenGL at the display's opening to choose its visual, which here
    // means Mesa's software rasteriser and its threads (a third of a sanitized window test's CPU).
    static constexpr std::pair<const char*, const char*> kGtkVariables[] = {
        {"GDK_BACKEND", "x11"}, {"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"GTK_A11Y", "none"}};

    // A program started on this desktop: DISPLAY and XAUTHORITY set, GTK as above.
    Launch client(const std::string& program, std::vector<std::string> arguments) const {
        auto launch = Launch::program(program, std::move(arguments));
        launch.set("DISPLAY", display_).set("XAUTHORITY", authority_.string());
        for (const auto& [name, value] : kGtkVariables) launch.set(name, value);
        launch.set("NO_AT_BRIDGE", "1").unset("WAYLAND_DISPLAY");
        return launch;
    }

    // xdotool on this desktop; its output and status.
    Result xdotool(std::vector<std::string> arguments, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        return run(client("/usr/bin/xdotool", std::move(arguments)), {}, limit);
    }
    // Each look is an xdotool start (about 30 ms of CPU here), and a sanitized program takes seconds to show
    // a window: looking every 20 ms (waitUntil's pace) kept a core busy for as long as a test waited. True as
    // soon as `look()` is, false when it still is not after `limit`.
    template <class Look>
    static bool lookUntil(Look look, std::chrono::milliseconds limit) {
        return waitUntil(look, limit, std::chrono::milliseconds(200));
    }

    // The first visible window whose name matches the pattern (xdotool's regular expression), waiting up to
    // `limit` for it; none otherwise.
    std::optional<std::string> findWindow(const std::string& namePattern,
                                          std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::string found;
        lookUntil(
            [&] {
                const Result r = xdotool({"search", "--onlyvisible", "--name", namePattern});
                std::istringstream lines(r.out);
                std::getline(lines, found);
                return r.status == 0 && !found.empty();
            },
            limit);
        if (found.empty()) return std::nullopt;
        return found;
    }
    // Whether a window of that name is visible now.
    bool windowShown(const std::string& namePattern) const {
        return xdotool({"search", "--onlyvisible", "--name", namePattern}).status == 0;
    }
    // True once no visible window's name matches the pattern, waiting up to `limit`.
    bool waitUntilGone(const std::string& namePattern, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        return lookUntil([&] { return !windowShown(namePattern); }, limit);
    }
    std::optional<Geometry> geometry(const std::string& window) const {
        const Result r = xdotool({"getwindowgeometry", "--shell", window});
        if (r.status != 0) return std::nullopt;
        Geometry g;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X") g.x = value;
            if (key == "Y") g.y = value;
            if (key == "WIDTH") g.width = value;
            if (key == "HEIGHT") g.height = value;
        }
        return g;
    }
    // Activates the window (the window manager raises and focuses it, restoring it when minimised) and
    // types the keys ("Return", "Escape", "alt+F4").
    bool key(const std::string& window, const std::vector<std::string>& keys) const {
        std::vector<std::string> arguments{"windowactivate", "--sync", window, "key", "--clearmodifiers"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        return xdotool(arguments).status == 0;
    }
    // A PNG of one window (or "root") kept at `file`; how many colours it has (0: none taken).
    std::size_t screenshot(const std::string& window, const std::filesystem::path& file) const {
        std::filesystem::create_directories(file.parent_path());
        if (run(client("/usr/bin/import", {"-window", window, file.string()})).status != 0) return 0;
        const Result colours = run(Launch::program("/usr/bin/identify", {"-format", "%k", file.string()}));
        return colours.status == 0 ? std::strtoul(colours.out.c_str(), nullptr, 10) : 0;
    }

    // A screenshot of the window once drawn: a window is mapped before its program paints it, so it is taken
    // again (at lookUntil's pace) until it has more than `colours` colours or `limit` passed. The last one's
    // colours.
    std::size_t drawnScreenshot(const std::string& window, const std::filesystem::path& file, std::size_t colours,
                                std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::size_t seen = 0;
        lookUntil([&] { return (seen = screenshot(window, file)) > colours; }, limit);
        return seen;
    }

    // Where screenshots are kept for people to look at: <build>/test-artifacts.
    static std::filesystem::path artifacts() {
        const char* binary = std::getenv("BX_TEST_BINARY_DIR");
        return std::filesystem::path(binary && *binary ? binary : std::filesystem::temp_directory_path().c_str()) /
               "test-artifacts";
    }

private:
    static std::string firstBytes(const std::filesystem::path& file, std::size_t most) {
        std::ifstream in(file, std::ios::binary);
        std::string text(most, '\0');
        in.read(text.data(), static_cast<std::streamsize>(most));
        text.resize(static_cast<std::size_t>(in.gcount()));
        return text;
    }
    static Launch tool(const std::string& program, std::vector<std::string> arguments) {
        return Launch::program(program, std::move(arguments));
    }

    TempDir dir_;
    std::filesystem::path authority_;
    std::string cookie_;
    std::string display_;
    std::string whyNot_;
    bool lacking_ = false;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> manager_;
};

}  // namespace bxtest
