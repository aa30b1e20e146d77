#include "reader/native/gtk/journal.h"

#include "reader/native/gtk/gtk.h"

namespace program::gtk {

namespace {

void (*journal)(const std::string&) = nullptr;  // set before the window exists, used on the main thread

}  // namespace

void note(const std::string& line) {
    if (journal) journal(line);
}

bool journaling() { return journal != nullptr; }

void setJournal(void (*write)(const std::string& line)) { journal = write; }

}  // namespace program::gtk
