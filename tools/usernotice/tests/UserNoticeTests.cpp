#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "tests/support/Child.h"
#include "tests/support/Wait.h"
#include "tests/support/XDesktop.h"

// Xlib last: its macros (None, Bool, Status) would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A virtual X server of this test alone: Xvfb picks a free display and names it on a pipe.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        // -terminate: the server also ends with its last client, should this test die before its end.
        auto launch = bxtest::Launch::program("/usr/bin/Xvfb", {"-displayfd", "3", "-terminate", "-screen", "0",
                                                                "800x600x24", "-nolisten", "tcp", "-nolisten", "unix"});
        // Abstract sockets only: nothing of the server is left in /tmp/.X11-unix.
        launch.argv.pop_back();
        launch.argv.pop_back();
        launch.files = {{pipeFds[1], 3}};
        launch.captureErrors = true;
        server_ = std::make_unique<bxtest::Child>(launch);
        ::close(pipeFds[1]);
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipeFds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (server_) server_->signal(SIGTERM);
    }
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<bxtest::Child> server_;
    std::string name_;
};

bxtest::Launch notice(const std::string& display, std::vector<std::string> arguments) {
    // An empty display: none at all (the machine may have an X server of its own at :0).
    auto launch = bxtest::Launch::program(USERNOTICE_PROGRAM, std::move(arguments));
    if (display.empty())
        launch.unset("DISPLAY");
    else
        launch.set("DISPLAY", display);
    for (const auto& [name, value] : bxtest::XDesktop::kGtkVariables) launch.set(name, value);
    launch.unset("WAYLAND_DISPLAY").unset("XAUTHORITY");
    launch.captureErrors = true;
    return launch;
}

// The top-level window whose name is `title`, 0 when there is none.
Window findWindow(Display* display, Window parent, const std::string& title) {
    Window root = 0, parentOfParent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &parentOfParent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        if (!found) found = findWindow(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

// The screen as a PPM file kept with the test results; how many distinct colours the window's area has.
std::size_t screenshot(Display* display, Window window, const fs::path& file) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 800, 600, AllPlanes, ZPixmap);
    if (!image) return 0;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << "P6\n800 600\n255\n";
    std::set<unsigned long> colours;
    for (int row = 0; row < 600; ++row)
        for (int column = 0; column < 800; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            out.put(char((pixel >> 16) & 0xff)).put(char((pixel >> 8) & 0xff)).put(char(pixel & 0xff));
            if (column >= x && column < x + attributes.width && row >= y && row < y + attributes.height)
                colours.insert(pixel);
        }
    XDestroyImage(image);
    return colours.size();
}

fs::path artifacts() {
    const char* binary = std::getenv("BX_TEST_BINARY_DIR");
    return fs::path(binary && *binary ? binary : fs::temp_directory_path().c_str()) / "test-artifacts";
}

struct XDisplay {
    // A window that goes away between two requests is no failure of the test: Xlib's default handler would
    // end the process.
    explicit XDisplay(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    }
    ~XDisplay() {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

TEST(UserNotice, ShowsHeaderAndMessageAndClosesAtItsTimeOut) {
    VirtualDisplay screen;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
    const std::string header = "Restart required";
    bxtest::Child child(notice(screen.name(), {"--header", header, "--message",
                                               "The computer is going to restart in 2 minutes.", "--timeout", "3"}));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(child.readLine(), "shown");
    XDisplay x(screen.name());
    ASSERT_TRUE(x.display);
    Window window = 0;
    ASSERT_TRUE(
        bxtest::waitUntil([&] { return (window = findWindow(x.display, DefaultRootWindow(x.display), header)) != 0; }));
    // Drawn: the window holds text and a button, not one flat colour.
    std::size_t colours = 0;
    ASSERT_TRUE(bxtest::waitUntil([&] {
        return (colours = screenshot(x.display, window, artifacts() / "usernotice.ppm")) > 8;
    })) << colours;
    EXPECT_EQ(child.wait(), 2);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 60s);
    // The window is gone with it.
    EXPECT_EQ(findWindow(x.display, DefaultRootWindow(x.display), header), 0u);
}

TEST(UserNotice, ReturnDismissesIt) {
    VirtualDisplay screen;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
    // Kept loaded: the extension hooks it sets in a display connection run when that connection closes.
    void* xtest = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_NODELETE);
    if (!xtest) GTEST_SKIP() << "no XTest library";
    using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);
    const auto fakeKey = reinterpret_cast<FakeKey>(::dlsym(xtest, "XTestFakeKeyEvent"));
    ASSERT_TRUE(fakeKey);
    const std::string header = "Restart pending";
    bxtest::Child child(notice(screen.name(), {"--header", header, "--message", "Press Return.", "--timeout", "60"}));
    ASSERT_EQ(child.readLine(), "shown");
    XDisplay x(screen.name());
    ASSERT_TRUE(x.display);
    Window window = 0;
    ASSERT_TRUE(
        bxtest::waitUntil([&] { return (window = findWindow(x.display, DefaultRootWindow(x.display), header)) != 0; }));
    // No window manager gives it the focus: the test does, then presses Return until the notice ends.
    const unsigned keycode = XKeysymToKeycode(x.display, XStringToKeysym("Return"));
    const bool ended = bxtest::waitUntil(
        [&] {
            XSetInputFocus(x.display, window, RevertToParent, CurrentTime);
            fakeKey(x.display, keycode, True, 0);
            fakeKey(x.display, keycode, False, 0);
            XSync(x.display, False);
            return child.waitFor(200ms);
        },
        20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

TEST(UserNotice, FailsAtOnceWithoutADisplayAndRefusesBadArguments) {
    auto launch = notice("", {"--header", "h", "--message", "m", "--timeout", "30"});
    const auto started = std::chrono::steady_clock::now();
    auto result = bxtest::run(launch);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::vector<std::string> bad[] = {
        {"--header", "h", "--message", "m"},
        {"--header", "h", "--message", "m", "--timeout", "0"},
        {"--header", "h", "--message", "m", "--timeout", "1x"},
        {"--header", "h", "--message", "m", "--timeout", "86401"},
        {"--header", "h", "--message", "m", "--timeout", "5", "--sound", "x"},
        {"--header", "\xff", "--message", "m", "--timeout", "5"},
        {"--header"},
    };
    for (const auto& arguments : bad) {
        result = bxtest::run(bxtest::Launch::program(USERNOTICE_PROGRAM, arguments).unset("DISPLAY"));
        EXPECT_EQ(result.status, 64) << arguments.back();
    }
}

}  // namespace
