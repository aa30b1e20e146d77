// Downloads of the reader's view: what it cannot show is offered in a save dialog in the user's download
// folder, and a bar above the view tells where the file went or why it did not. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace program::gtk {

// The bar that tells how a download ended, hidden until then; it goes above the view, in the window that the
// save dialog belongs to.
GtkWidget* makeDownloadNotice();

// Follows the downloads that start in the context.
void watchDownloads(WebKitWebContext* context);

}  // namespace program::gtk
