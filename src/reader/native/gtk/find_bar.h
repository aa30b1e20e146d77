// The find bar below the reader's view, over WebKit's find controller: a field (typing searches), the
// previous and next buttons, the count ("2 of 7") and a close button. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace program::gtk {

// The bar for the view, hidden until opened.
GtkWidget* makeFindBar(WebKitWebView* view);

bool findBarOpen();
bool findFieldHasKeyboard();

// Shows the bar with the keyboard in its field, the text it held selected.
void openFind();
// The next match (direction > 0) or the previous one, wrapping around; opens the bar when it is closed.
void findAgain(int direction);
// Hides the bar and its marks; the keyboard goes back to the view.
void closeFind();

}  // namespace program::gtk
