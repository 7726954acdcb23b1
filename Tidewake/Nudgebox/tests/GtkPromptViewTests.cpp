// The prompt's window in this process, on a desktop of its own (Xvfb with openbox): what each second of the
// countdown costs the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Frameworks/Program/ToolkitLeakSuppressions.h"
#include "Tidewake/Nudgebox/GtkPromptView.h"
#include "tests/support/Required.h"
#include "tests/support/XDesktop.h"

// Xlib last: its macros would rename names of the headers above.
#include <gdk/x11/gdkx.h>

// The toolkit's own caches are not leaks of this test.
extern "C" const char* __lsan_default_suppressions() { return lifetime::kToolkitLeakSuppressions; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main loop for that long (what happens meanwhile is what is measured).
void runLoopFor(std::chrono::milliseconds span) {
    bool over = false;
    g_timeout_add(
        static_cast<guint>(span.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

std::string line(int minutes, int seconds) {
    return "The restart will automatically start in " + std::to_string(minutes) + " minutes, " +
           std::to_string(seconds) + " seconds.";
}

// The prompt's window shown on a desktop of the test's own, with the countdown's first second.
class GtkPromptView : public ::testing::Test {
protected:
    void SetUp() override {
        BX_REQUIRE(desktop_);
        ::setenv("DISPLAY", desktop_.display().c_str(), 1);
        ::setenv("XAUTHORITY", desktop_.authority().c_str(), 1);
        for (const auto& [name, value] : bxtest::XDesktop::kGtkVariables) ::setenv(name, value, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(gtk_init_check());

        view_.emplace(fs::path(BX_NUDGEBOX_BUNDLE) / "Contents" / "Resources");
        nudgebox::PromptContent content;
        content.texts.title = "Do you want to restart the computer now?";
        content.texts.message =
            "Patchwise needs to restart the computer for the reason below. Save your work before "
            "you allow it.";
        content.texts.okTitle = "Restart";
        content.cancelVisible = true;
        content.cancelTitle = "Cancel";
        view_->loadIcon(content.icon);
        view_->setContent(content);
        view_->setCountdown(line(9, 59), "9:59");
        view_->present();

        GListModel* toplevels = gtk_window_get_toplevels();
        ASSERT_EQ(g_list_model_get_n_items(toplevels), 1u);
        window_ = GTK_WIDGET(g_list_model_get_item(toplevels, 0));
        g_object_unref(window_);  // the list keeps it
        const auto mappedBy = std::chrono::steady_clock::now() + 60s;
        while (!gtk_widget_get_mapped(window_) && std::chrono::steady_clock::now() < mappedBy) runLoopFor(50ms);
        ASSERT_TRUE(gtk_widget_get_mapped(window_));
    }

    void TearDown() override { view_.reset(); }

    GdkSurface* surface() const { return gtk_native_get_surface(GTK_NATIVE(window_)); }

    bxtest::XDesktop desktop_;
    std::optional<nudgebox::GtkPromptView> view_;
    GtkWidget* window_ = nullptr;
};

// Each top-level layout on X11 asks the server for the work area (round trips, each a wake-up): the second's
// new countdown text must only repaint. A text of another length does lay the window out (its label keeps
// the line's size), which shows the count below is not blind.
TEST_F(GtkPromptView, TheCountdownRepaintsWithoutLayingTheWindowOutAgain) {
    int layouts = 0;
    g_signal_connect(surface(), "compute-size",
                     G_CALLBACK(+[](GdkToplevel*, GdkToplevelSize*, gpointer count) { ++*static_cast<int*>(count); }),
                     &layouts);
    // Settled: a second without a layout (the window manager's first answers come in meanwhile).
    const auto settledBy = std::chrono::steady_clock::now() + 30s;
    do {
        layouts = 0;
        runLoopFor(1s);
    } while (layouts != 0 && std::chrono::steady_clock::now() < settledBy);
    ASSERT_EQ(layouts, 0);

    for (int second = 58; second >= 50; --second) {
        view_->setCountdown(line(9, second), "9:" + std::to_string(second));
        runLoopFor(100ms);
    }
    EXPECT_EQ(layouts, 0);

    view_->setCountdown(line(9, 9), "9:09");
    runLoopFor(500ms);
    EXPECT_GE(layouts, 1);
}

// The notices of property changes the prompt's connection hears, by property name.
struct HeardProperties {
    Display* x = nullptr;
    ::Window window = 0;
    std::map<std::string, int> counts;
};

std::optional<std::string> utf8Property(Display* x, ::Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 4096, False, AnyPropertyType, &type, &format,
                           &items, &left, &data) != Success ||
        type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::string value(reinterpret_cast<const char*>(data), items);
    XFree(data);
    return value;
}

// An ICCCM text property as a client decodes it (STRING or COMPOUND_TEXT), in UTF-8.
std::optional<std::string> legacyText(Display* x, ::Window window, const char* name) {
    XTextProperty property{};
    if (!XGetTextProperty(x, window, &property, XInternAtom(x, name, False)) || !property.value) return std::nullopt;
    char** list = nullptr;
    int count = 0;
    std::optional<std::string> text;
    if (Xutf8TextPropertyToTextList(x, &property, &list, &count) >= Success && count > 0) text = list[0];
    if (list) XFreeStringList(list);
    XFree(property.value);
    return text;
}

// The badge changes the title every second. The window and the window manager must hold it as before (name and
// icon name, each in both forms, and the window manager's visible forms), while the prompt hears none of its
// own title changes; the window manager's answers still reach it, so the count is not blind. Afterwards the
// window listens as it did: a minimising is heard.
TEST_F(GtkPromptView, TheCountdownTitleReachesTheWindowManagerWithoutNoticesOfItsOwn) {
    HeardProperties heard;
    heard.x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window_));
    heard.window = gdk_x11_surface_get_xid(surface());
    XWindowAttributes before{};
    ASSERT_TRUE(XGetWindowAttributes(heard.x, heard.window, &before));
    g_signal_connect(gtk_widget_get_display(window_), "xevent",
                     G_CALLBACK(+[](GdkX11Display*, const XEvent* event, gpointer data) -> gboolean {
                         auto* heard = static_cast<HeardProperties*>(data);
                         if (event->type == PropertyNotify && event->xproperty.window == heard->window) {
                             char* name = XGetAtomName(heard->x, event->xproperty.atom);
                             if (name) ++heard->counts[name];
                             XFree(name);
                         }
                         return FALSE;
                     }),
                     &heard);
    // Settled: the window manager has taken the window on and half a second passes without a notice.
    const auto settledBy = std::chrono::steady_clock::now() + 30s;
    do {
        heard.counts.clear();
        runLoopFor(500ms);
    } while ((!heard.counts.empty() || !utf8Property(heard.x, heard.window, "_NET_FRAME_EXTENTS")) &&
             std::chrono::steady_clock::now() < settledBy);
    ASSERT_TRUE(heard.counts.empty());

    // Latin-1 (STRING), beyond it (COMPOUND_TEXT), and plain figures.
    const std::vector<std::string> badges = {"9:58", "59 Sek.", "5 \u043c\u0438\u043d", "\u00fcber 9:57", "9:56"};
    for (const std::string& badge : badges) {
        SCOPED_TRACE(badge);
        view_->setCountdown(line(9, 58), badge);
        const std::string title = "Nudgebox (" + badge + ")";
        const auto shownBy = std::chrono::steady_clock::now() + 30s;
        while (utf8Property(heard.x, heard.window, "_NET_WM_VISIBLE_ICON_NAME") != title &&
               std::chrono::steady_clock::now() < shownBy)
            runLoopFor(20ms);
        EXPECT_EQ(utf8Property(heard.x, heard.window, "_NET_WM_VISIBLE_NAME"), title);
        EXPECT_EQ(utf8Property(heard.x, heard.window, "_NET_WM_VISIBLE_ICON_NAME"), title);
        EXPECT_EQ(utf8Property(heard.x, heard.window, "_NET_WM_NAME"), title);
        EXPECT_EQ(utf8Property(heard.x, heard.window, "_NET_WM_ICON_NAME"), title);
        EXPECT_EQ(legacyText(heard.x, heard.window, "WM_NAME"), title);
        EXPECT_EQ(legacyText(heard.x, heard.window, "WM_ICON_NAME"), title);
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window_)), title);
    }
    runLoopFor(200ms);
    for (const char* own : {"WM_NAME", "_NET_WM_NAME", "WM_ICON_NAME", "_NET_WM_ICON_NAME"})
        EXPECT_EQ(heard.counts[own], 0) << own;
    EXPECT_GE(heard.counts["_NET_WM_VISIBLE_NAME"], static_cast<int>(badges.size()));

    XWindowAttributes after{};
    ASSERT_TRUE(XGetWindowAttributes(heard.x, heard.window, &after));
    EXPECT_EQ(after.your_event_mask, before.your_event_mask);
    gtk_window_minimize(GTK_WINDOW(window_));
    const auto minimizedBy = std::chrono::steady_clock::now() + 30s;
    while (!(gdk_toplevel_get_state(GDK_TOPLEVEL(surface())) & GDK_TOPLEVEL_STATE_MINIMIZED) &&
           std::chrono::steady_clock::now() < minimizedBy)
        runLoopFor(20ms);
    EXPECT_TRUE(gdk_toplevel_get_state(GDK_TOPLEVEL(surface())) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

}  // namespace
