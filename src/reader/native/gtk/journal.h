// What the window did, for a test program's journal (see setJournal in gtk.h); nothing in the shipped program.
// The journal lives in the program, not in the window library, which reaches it through the program's
// exported symbols.
#pragma once

#include <string>

namespace program::gtk {

void note(const std::string& line);

// True when a test program keeps a journal.
bool journaling();

}  // namespace program::gtk
