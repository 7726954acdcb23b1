// The prompt's window in this process, on a desktop of its own (Xvfb with openbox): what each second of the
// countdown costs the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Frameworks/Program/ToolkitLeakSuppressions.h"
#include "Tidewake/Nudgebox/GtkPromptView.h"
#include "tests/support/XDesktop.h"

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

// Each top-level layout on X11 asks the server for the work area (round trips, each a wake-up): the second's
// new countdown text must only repaint. A text of another length does lay the window out (its label keeps
// the line's size), which shows the count below is not blind.
TEST(GtkPromptView, TheCountdownRepaintsWithoutLayingTheWindowOutAgain) {
    bxtest::XDesktop desktop;
    if (!desktop.available()) GTEST_SKIP() << desktop.whyNot();
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    ::setenv("XAUTHORITY", desktop.authority().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check());

    nudgebox::GtkPromptView view(fs::path(BX_NUDGEBOX_BUNDLE) / "Contents" / "Resources");
    nudgebox::PromptContent content;
    content.texts.title = "Do you want to restart the computer now?";
    content.texts.message =
        "Patchwise needs to restart the computer for the reason below. Save your work before "
        "you allow it.";
    content.texts.okTitle = "Restart";
    content.cancelVisible = true;
    content.cancelTitle = "Cancel";
    view.loadIcon(content.icon);
    view.setContent(content);
    view.setCountdown(line(9, 59), "9:59");
    view.present();

    GListModel* toplevels = gtk_window_get_toplevels();
    ASSERT_EQ(g_list_model_get_n_items(toplevels), 1u);
    GtkWidget* window = GTK_WIDGET(g_list_model_get_item(toplevels, 0));
    g_object_unref(window);  // the list keeps it
    const auto mappedBy = std::chrono::steady_clock::now() + 60s;
    while (!gtk_widget_get_mapped(window) && std::chrono::steady_clock::now() < mappedBy) runLoopFor(50ms);
    ASSERT_TRUE(gtk_widget_get_mapped(window));
    int layouts = 0;
    g_signal_connect(gtk_native_get_surface(GTK_NATIVE(window)), "compute-size",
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
        view.setCountdown(line(9, second), "9:" + std::to_string(second));
        runLoopFor(100ms);
    }
    EXPECT_EQ(layouts, 0);

    view.setCountdown(line(9, 9), "9:09");
    runLoopFor(500ms);
    EXPECT_GE(layouts, 1);
}

}  // namespace
