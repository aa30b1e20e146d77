// The content types the operating system has registered for file extensions.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The type registered for an extension given in lower case with its dot (".js"), as the system words it;
// empty when none is registered. Called for answers whose type comes from the name: a system with a slow
// registry keeps its own cache. The POSIX systems have no such registry and give none.
std::string registeredContentType(std::string_view extension);

}  // namespace platform
