// What the web view may show, the same in every window: the local site only, and which outside addresses go
// to the system's default handler. Plain string tests, exact and case-sensitive, with no normalisation.
#pragma once

#include <array>
#include <string_view>

namespace program::native {

// Inside the site: the address begins with the whole start URL.
template <class Char>
bool insideSite(std::basic_string_view<Char> address, std::basic_string_view<Char> start) {
    return address.size() >= start.size() && address.compare(0, start.size(), start) == 0;
}

// Outside addresses handed to the default handler: https, http and mailto, written in lower case.
template <class Char>
bool externalScheme(std::basic_string_view<Char> address) {
    static constexpr std::array<std::string_view, 3> kPrefixes{"https://", "http://", "mailto:"};
    for (std::string_view prefix : kPrefixes) {
        if (address.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) same = address[i] == Char(prefix[i]);
        if (same) return true;
    }
    return false;
}

}  // namespace program::native
