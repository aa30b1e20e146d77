// The plain server build's initialisation: no window runner; window mode opens the default browser.
#include "reader/startup.h"

void program::initWindowBuild() {}
