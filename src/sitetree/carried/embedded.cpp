// The carried tree: the site pack that the build placed in the executable (embedded.S).
#include <cstdint>

#include "sitetree/carried.h"
#include "sitetree/pack.h"

extern "C" {
extern const char corvane_site_pack[];
extern const char corvane_site_pack_end[];
}

namespace sitetree {

base::Result<TreePtr> carriedTree() {
    auto size = reinterpret_cast<std::uintptr_t>(corvane_site_pack_end) - reinterpret_cast<std::uintptr_t>(corvane_site_pack);
    return openPack(std::string_view(corvane_site_pack, size));
}

}  // namespace sitetree
