// The initialisation of the Linux window build: before the command line is read, the GTK window runner
// becomes the program's window hook. Linked into the reader executable only.
#include "reader/native/gtk/gtk.h"

namespace {

const bool installed = (reader::gtk::installWindow(), true);

}  // namespace
