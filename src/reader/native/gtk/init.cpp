// The Linux window build's initialisation: the GTK window runner becomes the program's window hook. Linked
// into the reader executable only.
#include "reader/native/gtk/gtk.h"
#include "reader/startup.h"

void program::initWindowBuild() { program::gtk::installWindow(); }
