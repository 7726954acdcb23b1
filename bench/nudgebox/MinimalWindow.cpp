// The reference of the prompt's start: a GTK 4 program that opens one window with one label and waits.
#include <gtk/gtk.h>

#include "Frameworks/Program/Program.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    if (!gtk_init_check()) program.exit(1);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Minimal window");
    gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("Minimal window"));
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(g_main_loop_quit), loop);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop);
    program.exit(0);
}
