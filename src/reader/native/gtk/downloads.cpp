/*
 * Connects WebKit's download signals to a single info bar. A download started in the watched
 * context gets three handlers: one picks the destination or cancels, the other two report the end
 * through tell(). The handlers reach the bar through notice() and leave marks on the download
 * object for each other, so one download's outcome does not affect another's. Until
 * makeDownloadNotice() has run, outcomes go only to the journal and the save dialog has no parent
 * window.
 */
#include "reader/native/gtk/downloads.h"

#include <string>

#include "reader/native/gtk/journal.h"
#include "reader/native/gtk/language.h"

namespace program::gtk {

using native::DialogText;

namespace {

// Both pointers are borrowed from the widget tree and cleared together; null means there is no bar
// to write to.
struct NoticeState {
    GtkWidget* notice = nullptr;
    GtkWidget* noticeText = nullptr;
};

NoticeState& notice() {
    static NoticeState s;
    return s;
}

void tell(GtkMessageType type, const std::string& message) {
    NoticeState& st = notice();
    // Comes before the test for the bar, so an outcome is journalled even when nothing can be
    // shown.
    note(message);
    if (!st.notice) return;  // the window has gone
    gtk_info_bar_set_message_type(GTK_INFO_BAR(st.notice), type);
    gtk_label_set_text(GTK_LABEL(st.noticeText), message.c_str());
    gtk_widget_show(st.notice);
}

// The user's download folder (XDG_DOWNLOAD_DIR), else the home folder.
std::string downloadFolder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : g_get_home_dir();
}

std::string downloadName(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    gchar* base = uri ? g_path_get_basename(uri) : nullptr;
    std::string name = base ? base : "";
    g_free(base);
    return name;
}

// The window that holds the notice, which the save dialog belongs to.
GtkWindow* owner() {
    GtkWidget* top = notice().notice ? gtk_widget_get_toplevel(notice().notice) : nullptr;
    // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, hence the
    // second test.
    return top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// The save dialog, over the window, in the download folder with the name the site suggests.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(text(DialogText::saveDownloadTitle), owner(),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_current_folder(files, downloadFolder().c_str());
    if (suggested && *suggested) gtk_file_chooser_set_current_name(files, suggested);
    note(std::string("save dialog: ") + (suggested ? suggested : ""));
    // Runs a nested main loop until the user answers, so other signal handlers can run in the
    // meantime.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* uri = gtk_file_chooser_get_uri(files);
        webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        // Set before the cancel, which ends in "failed": onDownloadFailed must find the mark to
        // stay silent.
        g_object_set_data(G_OBJECT(download), "corvane-declined", GINT_TO_POINTER(1));
        webkit_download_cancel(download);
    }
    // The native chooser is a plain GObject, not a widget its parent destroys, so this reference
    // is released here.
    g_object_unref(chooser);
    return TRUE;
}

void onDownloadFailed(WebKitDownload* download, GError* error, gpointer) {
    // Marked before the declined test, or the "finished" that follows a refusal would be reported
    // as a saved file.
    g_object_set_data(G_OBJECT(download), "corvane-failed", GINT_TO_POINTER(1));
    if (g_object_get_data(G_OBJECT(download), "corvane-declined")) return;  // the user said no
    tell(GTK_MESSAGE_ERROR, std::string(text(DialogText::downloadFailedPrefix)) + downloadName(download) + ": " +
                                (error ? error->message : "?"));
}

// Also emitted after "failed".
void onDownloadFinished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), "corvane-failed")) return;
    const char* uri = webkit_download_get_destination(download);
    gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    // A destination that does not convert to a local path is shown as its URI.
    tell(GTK_MESSAGE_INFO, std::string(text(DialogText::downloadSavedPrefix)) + (path ? path : uri ? uri : ""));
    g_free(path);
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
}

}  // namespace

GtkWidget* makeDownloadNotice() {
    NoticeState& st = notice();
    st.notice = gtk_info_bar_new();
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(st.notice), TRUE);
    st.noticeText = gtk_label_new("");
    gtk_label_set_selectable(GTK_LABEL(st.noticeText), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(st.noticeText), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(st.notice))), st.noticeText);
    g_signal_connect(st.notice, "response", G_CALLBACK(+[](GtkInfoBar* bar, int, gpointer) {
                         gtk_widget_hide(GTK_WIDGET(bar));
                     }),
                     nullptr);
    // The order matters: the label is made visible first, then the bar alone is hidden, and the
    // last call keeps a later show_all on the window from revealing it.
    gtk_widget_show_all(st.notice);
    gtk_widget_hide(st.notice);
    gtk_widget_set_no_show_all(st.notice, TRUE);
    // Clears the pointers with the widget, so tell() and owner() see null instead of a destroyed
    // bar.
    g_signal_connect(st.notice, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { notice() = NoticeState{}; }), nullptr);
    return st.notice;
}

void watchDownloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

}  // namespace program::gtk
