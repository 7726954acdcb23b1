// usernotice --header <text> --message <text> [--button <title>] --timeout <seconds>
// Shows one notice window and ends when its button is pressed (or Return is), with 0, or when the time-out
// passes, with 2. Without a display it fails at once with 1; usage errors are 64. It prints "shown" once
// the window is on the screen.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/Program/ToolkitLeakSuppressions.h"

// The toolkit's own caches are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() { return lifetime::kToolkitLeakSuppressions; }

namespace {

constexpr int kDismissed = 0;
constexpr int kNoDisplay = 1;
constexpr int kTimedOut = 2;
constexpr int kUsage = 64;
// A day: longer would be a notice nobody reads, and the seconds must fit the timer's unsigned int.
constexpr long kMaxTimeout = 86400;

struct Notice {
    GMainLoop* loop = nullptr;
    int status = kTimedOut;
    bool done = false;
};

void finish(Notice& notice, int status) {
    if (notice.done) return;
    notice.done = true;
    notice.status = status;
    g_main_loop_quit(notice.loop);
}

int usage() {
    std::cerr << "usage: usernotice --header <text> --message <text> [--button <title>] --timeout <seconds>\n";
    return kUsage;
}

int runProgram(const std::vector<std::string>& arguments) {
    std::string header, message, button = "OK";
    long timeout = -1;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size()) return usage();
        const std::string& value = arguments[i + 1];
        if (arguments[i] == "--header") {
            header = value;
        } else if (arguments[i] == "--message") {
            message = value;
        } else if (arguments[i] == "--button") {
            button = value;
        } else if (arguments[i] == "--timeout") {
            char* end = nullptr;
            timeout = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || timeout < 1 || timeout > kMaxTimeout) return usage();
        } else {
            return usage();
        }
    }
    if (timeout < 0 || button.empty() || !g_utf8_validate(header.c_str(), -1, nullptr) ||
        !g_utf8_validate(message.c_str(), -1, nullptr) || !g_utf8_validate(button.c_str(), -1, nullptr))
        return usage();
    if (!gtk_init_check()) {
        std::cerr << "usernotice: no display to show the notice on\n";
        return kNoDisplay;
    }

    Notice notice;
    notice.loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), header.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 20);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    GtkWidget* title = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<b><big>%s</big></b>", header.c_str());
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    GtkWidget* body = gtk_label_new(message.c_str());
    gtk_label_set_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(body), 50);
    GtkWidget* ok = gtk_button_new_with_label(button.c_str());
    gtk_widget_set_halign(ok, GTK_ALIGN_END);
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), body);
    gtk_box_append(GTK_BOX(box), ok);
    gtk_window_set_child(GTK_WINDOW(window), box);
    // Return activates the one button.
    gtk_window_set_default_widget(GTK_WINDOW(window), ok);
    gtk_widget_grab_focus(ok);

    g_signal_connect(ok, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer data) { finish(*static_cast<Notice*>(data), kDismissed); }),
                     &notice);
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                         finish(*static_cast<Notice*>(data), kDismissed);
                         return TRUE;
                     }),
                     &notice);
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { std::cout << "shown" << std::endl; }),
                     nullptr);
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(timeout),
        +[](gpointer data) -> gboolean {
            finish(*static_cast<Notice*>(data), kTimedOut);
            return G_SOURCE_REMOVE;
        },
        &notice);

    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(notice.loop);
    if (notice.status != kTimedOut) g_source_remove(timer);
    gtk_window_destroy(GTK_WINDOW(window));
    // Let the window's destruction reach the display before the program ends.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(notice.loop);
    return notice.status;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
}
