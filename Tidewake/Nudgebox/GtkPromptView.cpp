#include "Tidewake/Nudgebox/GtkPromptView.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cmath>

namespace nudgebox {

namespace fs = std::filesystem;

// ---- timers ----

struct GlibTimers::Entry {
    GlibTimers* owner = nullptr;
    Id id = 0;
    bool repeats = false;
    std::function<void()> fire;
};

GlibTimers::~GlibTimers() {
    for (const auto& [id, entry] : live_) g_source_remove(id);
}

Timers::Id GlibTimers::start(double seconds, bool repeats, std::function<void()> fire) {
    auto* entry = new Entry{this, 0, repeats, std::move(fire)};
    const auto milliseconds = static_cast<guint>(std::clamp(std::llround(seconds * 1000), 0LL, 86400LL * 1000 * 30));
    entry->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        +[](gpointer data) -> gboolean {
            auto* entry = static_cast<Entry*>(data);
            // Copied: the call may invalidate this very timer.
            const std::function<void()> fire = entry->fire;
            const bool repeats = entry->repeats;
            if (!repeats) entry->owner->live_.erase(entry->id);
            fire();
            return repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        entry, +[](gpointer data) { delete static_cast<Entry*>(data); });
    live_[entry->id] = entry;
    return entry->id;
}

void GlibTimers::invalidate(Id id) {
    // A one-shot timer that fired is gone already.
    if (live_.erase(id)) g_source_remove(id);
}

// ---- the window ----

struct GtkPromptView::Widgets {
    fs::path resources;
    GtkWidget* window = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* message = nullptr;
    GtkWidget* reason = nullptr;
    GtkWidget* user = nullptr;
    // The countdown line: a transparent label that holds the layout, and the text drawn over it.
    GtkWidget* timeout = nullptr;
    GtkWidget* timeoutText = nullptr;
    std::size_t timeoutLength = 0;
    GtkWidget* postponeInfo = nullptr;
    GtkWidget* ok = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWidget* postpone = nullptr;
    GtkWidget* alert = nullptr;
    GtkWidget* about = nullptr;
    std::function<void(int)> alertDone;
    std::string windowTitle = "Nudgebox";
    // The X window whose event mask is known, and that mask (withoutOwnPropertyNotices).
    unsigned long maskWindow = 0;
    long eventMask = 0;
    GdkPaintable* image = nullptr;
    // Minimised by a postponement; the user's restoring ends it.
    bool hiddenByPostponement = false;
    bool wasMinimized = false;
    bool orderedOut = false;
    std::optional<PostponeControls> postponeShown;
};

namespace {

void setOptionalLine(GtkWidget* label, const std::optional<std::string>& text) {
    gtk_label_set_text(GTK_LABEL(label), text ? text->c_str() : "");
    gtk_widget_set_visible(label, text.has_value());
}

GtkWidget* wrappedLabel() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

// The countdown line changes every second. A label's new text lays out the whole window again, and on X11
// each layout of a top-level window asks the server for its work area: several round trips, each a wake-up,
// twenty and more a second. So the text is drawn by an inscription, whose text only repaints, over a
// transparent label of the same text that gives the line its size. That label takes a new text only when the
// length changes (figures are of one width) or the new text would wrap into another number of lines.
GtkWidget* countdownLine(GtkWidget** sizing, GtkWidget** text) {
    *sizing = wrappedLabel();
    gtk_widget_set_opacity(*sizing, 0);
    gtk_accessible_update_state(GTK_ACCESSIBLE(*sizing), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    *text = gtk_inscription_new(nullptr);
    GtkInscription* inscription = GTK_INSCRIPTION(*text);
    gtk_inscription_set_min_chars(inscription, 0);
    gtk_inscription_set_min_lines(inscription, 0);
    gtk_inscription_set_wrap_mode(inscription, PANGO_WRAP_WORD);
    gtk_inscription_set_xalign(inscription, 0);
    gtk_inscription_set_yalign(inscription, 0);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), *sizing);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), *text);
    return overlay;
}

#ifdef GDK_WINDOWING_X11
// Kept above other windows (the platform's modal-panel level) and centred on the screen: GTK 4 leaves both
// to the window manager, which takes them as requests on X11.
void keepAboveAndCentre(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window xid = gdk_x11_surface_get_xid(surface);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    const int width = gtk_widget_get_width(window);
    const int height = gtk_widget_get_height(window);
    const int screenWidth = DisplayWidth(x, DefaultScreen(x));
    const int screenHeight = DisplayHeight(x, DefaultScreen(x));
    if (width > 0 && height > 0)
        XMoveWindow(x, xid, std::max(0, (screenWidth - width) / 2), std::max(0, (screenHeight - height) / 2));
    XFlush(x);
}

// The countdown's badge changes the title every second. GTK writes a title as four properties (the name and the
// icon name, each in the ICCCM and the EWMH form) and hears each of its own changes back; the window manager
// answers with its visible forms. The own notices trickle in after the prompt went back to sleep: up to five
// wake-ups a second. So `change` (GTK's own title write, the window manager reads what it read) runs while
// the window does not listen to its own property changes, under a server grab so that nobody else's change
// in that moment goes unheard. The window manager's answers are still heard.
template <typename Change>
bool withoutOwnPropertyNotices(GtkWidget* window, unsigned long* maskWindow, long* eventMask, Change change) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!surface || !GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_SURFACE(surface)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window xid = gdk_x11_surface_get_xid(surface);
    if (xid == 0) return false;
    if (*maskWindow != xid) {
        // Once per window: the mask GDK made it listen with (a round trip).
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, xid, &attributes)) return false;
        *eventMask = attributes.your_event_mask;
        *maskWindow = xid;
    }
    XGrabServer(x);
    XSelectInput(x, xid, *eventMask & ~PropertyChangeMask);
    change();
    XSelectInput(x, xid, *eventMask);
    XUngrabServer(x);
    XFlush(x);
    return true;
}
#else
void keepAboveAndCentre(GtkWidget*) {}
template <typename Change>
bool withoutOwnPropertyNotices(GtkWidget*, unsigned long*, long*, Change) {
    return false;
}
#endif

}  // namespace

GtkPromptView::GtkPromptView(fs::path resources) : w_(std::make_unique<Widgets>()) {
    w_->resources = std::move(resources);
    GtkWidget* window = gtk_window_new();
    w_->window = window;
    gtk_window_set_title(GTK_WINDOW(window), w_->windowTitle.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 560, -1);
    gtk_window_set_hide_on_close(GTK_WINDOW(window), FALSE);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    gtk_widget_set_margin_top(row, 20);
    gtk_widget_set_margin_bottom(row, 20);
    gtk_widget_set_margin_start(row, 20);
    gtk_widget_set_margin_end(row, 24);
    w_->icon = gtk_image_new();
    gtk_image_set_pixel_size(GTK_IMAGE(w_->icon), 64);
    gtk_widget_set_valign(w_->icon, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(row), w_->icon);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_hexpand(column, TRUE);
    w_->title = wrappedLabel();
    w_->message = wrappedLabel();
    w_->reason = wrappedLabel();
    w_->user = wrappedLabel();
    GtkWidget* countdown = countdownLine(&w_->timeout, &w_->timeoutText);
    w_->postponeInfo = wrappedLabel();
    for (GtkWidget* label : {w_->title, w_->message, w_->reason, w_->user, countdown, w_->postponeInfo})
        gtk_box_append(GTK_BOX(column), label);
    for (GtkWidget* label : {w_->reason, w_->user, w_->postponeInfo}) gtk_widget_set_visible(label, FALSE);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(buttons, 8);
    w_->postpone = gtk_button_new_with_label("");
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    w_->cancel = gtk_button_new_with_label("");
    w_->ok = gtk_button_new_with_label("");
    gtk_widget_add_css_class(w_->ok, "suggested-action");
    gtk_box_append(GTK_BOX(buttons), w_->postpone);
    gtk_box_append(GTK_BOX(buttons), spacer);
    gtk_box_append(GTK_BOX(buttons), w_->cancel);
    gtk_box_append(GTK_BOX(buttons), w_->ok);
    gtk_widget_set_visible(w_->postpone, FALSE);
    gtk_box_append(GTK_BOX(column), buttons);
    gtk_box_append(GTK_BOX(row), column);
    gtk_window_set_child(GTK_WINDOW(window), row);
    // Return answers with OK.
    gtk_window_set_default_widget(GTK_WINDOW(window), w_->ok);

    g_signal_connect(w_->ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         if (auto* d = static_cast<GtkPromptView*>(self)->delegate_) d->okPressed();
                     }),
                     this);
    g_signal_connect(w_->cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         if (auto* d = static_cast<GtkPromptView*>(self)->delegate_) d->cancelPressed();
                     }),
                     this);
    g_signal_connect(w_->postpone, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         if (auto* d = static_cast<GtkPromptView*>(self)->delegate_) d->postponePressed();
                     }),
                     this);
    // Escape cancels (the delegate answers only while Cancel is shown).
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(
        keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer self) -> gboolean {
            if (key != GDK_KEY_Escape) return FALSE;
            if (auto* d = static_cast<GtkPromptView*>(self)->delegate_) d->cancelPressed();
            return TRUE;
        }),
        this);
    gtk_widget_add_controller(window, keys);
    // The close button is the termination request.
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                         if (auto* d = static_cast<GtkPromptView*>(self)->delegate_) d->applicationShouldTerminate();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* window, gpointer self) {
                         auto* view = static_cast<GtkPromptView*>(self);
                         keepAboveAndCentre(window);
                         // Restoring a postponed prompt (from the task bar) is the application becoming active.
                         GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
                         if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
                         if (g_object_get_data(G_OBJECT(surface), "nudgebox-watched")) return;
                         g_object_set_data(G_OBJECT(surface), "nudgebox-watched", view);
                         g_signal_connect(surface, "notify::state",
                                          G_CALLBACK(+[](GObject* surface, GParamSpec*, gpointer self) {
                                              auto* view = static_cast<GtkPromptView*>(self);
                                              const bool minimized = gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) &
                                                                     GDK_TOPLEVEL_STATE_MINIMIZED;
                                              const bool restored = view->w_->wasMinimized && !minimized;
                                              view->w_->wasMinimized = minimized;
                                              if (restored && view->w_->hiddenByPostponement && view->delegate_)
                                                  view->delegate_->applicationDidBecomeActive();
                                          }),
                                          view);
                     }),
                     this);
}

GtkPromptView::~GtkPromptView() {
    closeAlert();
    if (w_->about) gtk_window_destroy(GTK_WINDOW(w_->about));
    gtk_window_destroy(GTK_WINDOW(w_->window));
    if (w_->image) g_object_unref(w_->image);
}

bool GtkPromptView::loadIcon(const IconChoice& icon) {
    if (w_->image) g_object_unref(w_->image);
    w_->image = nullptr;
    bool loaded = true;
    if (icon.customFile) {
        GError* error = nullptr;
        // gdk-pixbuf's loaders, through the texture.
        GdkTexture* texture = gdk_texture_new_from_filename(icon.customFile->c_str(), &error);
        if (texture) {
            w_->image = GDK_PAINTABLE(texture);
        } else {
            loaded = false;
            g_clear_error(&error);
        }
    }
    if (!w_->image) {
        const char* name = icon.reboot ? "system-reboot" : "system-shutdown";
        GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
        if (gtk_icon_theme_has_icon(theme, name)) {
            w_->image = GDK_PAINTABLE(
                gtk_icon_theme_lookup_icon(theme, name, nullptr, 64, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0)));
        } else {
            const fs::path file = w_->resources / (icon.reboot ? "restart.png" : "power.png");
            w_->image = GDK_PAINTABLE(gdk_texture_new_from_filename(file.c_str(), nullptr));
        }
    }
    gtk_image_set_from_paintable(GTK_IMAGE(w_->icon), w_->image);
    return loaded;
}

void GtkPromptView::setContent(const PromptContent& content) {
    char* markup = g_markup_printf_escaped("<b><big>%s</big></b>", content.texts.title.c_str());
    gtk_label_set_markup(GTK_LABEL(w_->title), markup);
    g_free(markup);
    gtk_label_set_text(GTK_LABEL(w_->message), content.texts.message.c_str());
    setOptionalLine(w_->reason, content.texts.reasonLine);
    setOptionalLine(w_->user, content.texts.userLine);
    gtk_button_set_label(GTK_BUTTON(w_->ok), content.texts.okTitle.c_str());
    gtk_button_set_label(GTK_BUTTON(w_->cancel), content.cancelTitle.c_str());
    gtk_widget_set_visible(w_->cancel, content.cancelVisible);
    gtk_window_set_icon_name(GTK_WINDOW(w_->window), content.icon.reboot ? "system-reboot" : "system-shutdown");
}

void GtkPromptView::setCountdown(const std::string& line, const std::string& badge) {
    gtk_inscription_set_text(GTK_INSCRIPTION(w_->timeoutText), line.c_str());
    const std::size_t length = g_utf8_strlen(line.c_str(), -1);
    bool resize = length != w_->timeoutLength;
    if (!resize) {
        // At the line's width now, does the new text take as many lines as the one laid out?
        // Made anew: the widget's font may have changed since.
        PangoLayout* layout = gtk_widget_create_pango_layout(w_->timeoutText, line.c_str());
        const int width = gtk_widget_get_width(w_->timeoutText);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
        pango_layout_set_width(layout, width > 0 ? width * PANGO_SCALE : -1);
        resize = pango_layout_get_line_count(layout) !=
                 pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(w_->timeout)));
        g_object_unref(layout);
    }
    if (resize) {
        gtk_label_set_text(GTK_LABEL(w_->timeout), line.c_str());
        w_->timeoutLength = length;
    }
    const std::string title = w_->windowTitle + " (" + badge + ")";
    GtkWindow* window = GTK_WINDOW(w_->window);
    // Before the window exists GTK writes the title when it makes it.
    if (!gtk_widget_get_realized(w_->window) ||
        !withoutOwnPropertyNotices(w_->window, &w_->maskWindow, &w_->eventMask,
                                   [&] { gtk_window_set_title(window, title.c_str()); }))
        gtk_window_set_title(window, title.c_str());
}

void GtkPromptView::setPostpone(const PostponeControls& controls) {
    // Called every second: an unchanged state touches no widget (a new label would be laid out and drawn).
    if (w_->postponeShown && *w_->postponeShown == controls) return;
    w_->postponeShown = controls;
    gtk_widget_set_visible(w_->postpone, controls.buttonVisible);
    gtk_widget_set_sensitive(w_->postpone, controls.buttonEnabled);
    gtk_button_set_label(GTK_BUTTON(w_->postpone), controls.buttonTitle.c_str());
    setOptionalLine(w_->postponeInfo, controls.infoLine);
}

void GtkPromptView::present() {
    w_->hiddenByPostponement = false;
    w_->orderedOut = false;
    gtk_window_unminimize(GTK_WINDOW(w_->window));
    gtk_window_present(GTK_WINDOW(w_->window));
    gtk_widget_grab_focus(w_->ok);
    if (gtk_widget_get_mapped(w_->window)) keepAboveAndCentre(w_->window);
}

void GtkPromptView::hide() {
    w_->hiddenByPostponement = true;
    gtk_window_minimize(GTK_WINDOW(w_->window));
}

void GtkPromptView::orderOut() {
    w_->orderedOut = true;
    gtk_widget_set_visible(w_->window, FALSE);
}

bool GtkPromptView::promptVisible() const {
    return !w_->hiddenByPostponement && !w_->orderedOut && gtk_widget_get_visible(w_->window);
}

void GtkPromptView::showAlert(const AlertTexts& alert, std::function<void(int)> done) {
    closeAlert();
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(w_->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert.critical ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    // Return presses the first button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_title(GTK_WINDOW(dialog), w_->windowTitle.c_str());
    w_->alert = dialog;
    w_->alertDone = std::move(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
                         auto* view = static_cast<GtkPromptView*>(self);
                         if (view->w_->alert != GTK_WIDGET(dialog)) return;
                         std::function<void(int)> done = std::move(view->w_->alertDone);
                         view->w_->alertDone = nullptr;
                         view->w_->alert = nullptr;
                         gtk_window_destroy(GTK_WINDOW(dialog));
                         if (done) done(response >= 0 ? response : -1);
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkPromptView::closeAlert() {
    if (!w_->alert) return;
    GtkWidget* dialog = w_->alert;
    w_->alert = nullptr;
    w_->alertDone = nullptr;
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void GtkPromptView::showAbout(const AboutTexts& about, bool aboveOthers) {
    if (!w_->about) {
        GtkWidget* window = gtk_window_new();
        w_->about = window;
        gtk_window_set_title(GTK_WINDOW(window), ("About " + about.name).c_str());
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_margin_top(column, 24);
        gtk_widget_set_margin_bottom(column, 24);
        gtk_widget_set_margin_start(column, 40);
        gtk_widget_set_margin_end(column, 40);
        GtkWidget* image = gtk_image_new_from_file((w_->resources / "restart.png").c_str());
        gtk_image_set_pixel_size(GTK_IMAGE(image), 64);
        GtkWidget* name = gtk_label_new(nullptr);
        char* markup = g_markup_printf_escaped("<b><big>%s</big></b>", about.name.c_str());
        gtk_label_set_markup(GTK_LABEL(name), markup);
        g_free(markup);
        gtk_box_append(GTK_BOX(column), image);
        gtk_box_append(GTK_BOX(column), name);
        gtk_box_append(GTK_BOX(column), gtk_label_new(about.version.c_str()));
        gtk_box_append(GTK_BOX(column), gtk_label_new(about.copyright.c_str()));
        gtk_window_set_child(GTK_WINDOW(window), column);
        g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow* window, gpointer self) -> gboolean {
                             auto* view = static_cast<GtkPromptView*>(self);
                             view->w_->about = nullptr;
                             gtk_window_destroy(window);
                             if (view->delegate_) view->delegate_->windowClosed();
                             return TRUE;
                         }),
                         this);
        if (aboveOthers)
            g_signal_connect(window, "map",
                             G_CALLBACK(+[](GtkWidget* window, gpointer) { keepAboveAndCentre(window); }), nullptr);
    }
    gtk_window_present(GTK_WINDOW(w_->about));
}

bool GtkPromptView::aboutVisible() const { return w_->about && gtk_widget_get_visible(w_->about); }

}  // namespace nudgebox
