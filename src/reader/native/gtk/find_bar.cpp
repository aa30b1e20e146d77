#include "reader/native/gtk/find_bar.h"

#include <string>

#include "reader/native/gtk/journal.h"
#include "reader/native/gtk/language.h"

namespace program::gtk {

using native::DialogText;

namespace {

struct FindState {
    WebKitWebView* view = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* count = nullptr;
    unsigned matches = 0;  // of the text last searched for
    unsigned current = 0;  // the number of the match shown, counted from the first one the search found
};

FindState& bar() {
    static FindState s;
    return s;
}

WebKitFindController* finder() { return webkit_web_view_get_find_controller(bar().view); }

void showCount() {
    FindState& f = bar();
    const std::string typed = gtk_entry_get_text(GTK_ENTRY(f.entry));
    std::string shown;
    if (!typed.empty())
        shown = f.matches == 0 ? text(DialogText::findNone)
                               : std::to_string(f.current) + text(DialogText::findOf) + std::to_string(f.matches);
    gtk_label_set_text(GTK_LABEL(f.count), shown.c_str());
    note("find \"" + typed + "\": " + (shown.empty() ? "-" : shown));
}

void searchAnew() {
    FindState& f = bar();
    const char* what = gtk_entry_get_text(GTK_ENTRY(f.entry));
    f.matches = 0;
    f.current = 0;
    if (!*what) {
        webkit_find_controller_search_finish(finder());
        showCount();
        return;
    }
    const guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    webkit_find_controller_count_matches(finder(), what, options, G_MAXUINT);
    webkit_find_controller_search(finder(), what, options, G_MAXUINT);
}

void onCountedMatches(WebKitFindController*, guint count, gpointer) {
    FindState& f = bar();
    f.matches = count;
    if (f.current == 0 && count > 0) f.current = 1;
    if (f.current > count) f.current = count;
    showCount();
}

void onFailedToFind(WebKitFindController*, gpointer) {
    bar().matches = 0;
    bar().current = 0;
    showCount();
}

GtkWidget* iconButton(const char* icon, void (*clicked)(GtkButton*, gpointer)) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(button, FALSE);  // the keyboard stays in the field
    g_signal_connect(button, "clicked", G_CALLBACK(clicked), nullptr);
    return button;
}

}  // namespace

void findAgain(int direction) {
    FindState& f = bar();
    if (!gtk_widget_get_visible(f.bar)) {
        gtk_widget_show(f.bar);
        gtk_widget_grab_focus(f.entry);
        searchAnew();
        return;
    }
    if (f.matches == 0) {
        if (*gtk_entry_get_text(GTK_ENTRY(f.entry))) searchAnew();
        return;
    }
    if (direction > 0) {
        webkit_find_controller_search_next(finder());
        f.current = f.current % f.matches + 1;
    } else {
        webkit_find_controller_search_previous(finder());
        f.current = (f.current + f.matches - 2) % f.matches + 1;
    }
    showCount();
}

void openFind() {
    FindState& f = bar();
    gtk_widget_show(f.bar);
    gtk_widget_grab_focus(f.entry);
    // What the field holds is selected, so that typing replaces it: once the bar is on the screen (a field
    // being shown drops its selection), but before the next key.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            if (GtkWidget* entry = bar().entry) gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    // No search yet: the page's selection of a match would take the field's (X has one selection), and the
    // next key would add to the old text. Enter or F3 searches for it again.
}

void closeFind() {
    FindState& f = bar();
    webkit_find_controller_search_finish(finder());
    f.matches = 0;
    f.current = 0;
    gtk_label_set_text(GTK_LABEL(f.count), "");
    gtk_widget_hide(f.bar);
    gtk_widget_grab_focus(GTK_WIDGET(f.view));
    note("find closed");
}

GtkWidget* makeFindBar(WebKitWebView* view) {
    FindState& f = bar();
    f.view = view;
    f.bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(f.bar), 4);
    f.entry = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(f.entry), text(DialogText::findPlaceholder));
    gtk_entry_set_width_chars(GTK_ENTRY(f.entry), 30);
    g_signal_connect(f.entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { searchAnew(); }), nullptr);
    f.count = gtk_label_new("");
    gtk_box_pack_start(GTK_BOX(f.bar), f.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(f.bar), iconButton("go-up-symbolic", [](GtkButton*, gpointer) { findAgain(-1); }),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(f.bar), iconButton("go-down-symbolic", [](GtkButton*, gpointer) { findAgain(1); }),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(f.bar), f.count, FALSE, FALSE, 6);
    gtk_box_pack_end(GTK_BOX(f.bar), iconButton("window-close-symbolic", [](GtkButton*, gpointer) { closeFind(); }),
                     FALSE, FALSE, 0);
    // Hidden until asked for, its parts ready to show with it.
    gtk_widget_show_all(f.bar);
    gtk_widget_hide(f.bar);
    gtk_widget_set_no_show_all(f.bar, TRUE);
    g_signal_connect(f.bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { bar() = FindState{}; }), nullptr);
    g_signal_connect(finder(), "counted-matches", G_CALLBACK(onCountedMatches), nullptr);
    g_signal_connect(finder(), "failed-to-find-text", G_CALLBACK(onFailedToFind), nullptr);
    return f.bar;
}

bool findBarOpen() { return bar().bar && gtk_widget_get_visible(bar().bar); }

bool findFieldHasKeyboard() { return bar().entry && gtk_widget_has_focus(bar().entry); }

}  // namespace program::gtk
