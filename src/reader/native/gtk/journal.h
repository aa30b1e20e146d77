// What the window did, for a test program's journal (see setJournal in gtk.h); nothing in the shipped program.
#pragma once

#include <string>

namespace program::gtk {

void note(const std::string& line);

}  // namespace program::gtk
