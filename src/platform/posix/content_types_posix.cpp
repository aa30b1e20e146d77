#include "platform/content_types.h"

namespace platform {

// The shared-mime-info database of desktop systems types files for file managers; answers keep the
// program's own table instead, so that they are the same on every machine.
std::string registeredContentType(std::string_view) { return {}; }

}  // namespace platform
