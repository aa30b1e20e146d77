/*
 * Replaces each verb in one pass with the next argument text, in order, whatever the verb's
 * letter.
 */
#include "base/format.h"

namespace base::detail {

std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A % that ends the text is copied as is, so ++i below stays inside fmt.
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out += '%';
        } else if (next < args.size()) {
            out += args[next++];
        } else {
            // With the single argument "a", "%s %d" gives "a %!d(MISSING)"; surplus arguments are
            // ignored.
            out += "%!";
            out += verb;
            out += "(MISSING)";
        }
    }
    return out;
}

}  // namespace base::detail
