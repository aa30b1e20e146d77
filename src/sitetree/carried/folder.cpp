// Development stand-in for the embedded tree: the repository's own folder, read from disk.
#include "sitetree/carried.h"

namespace sitetree {

base::Result<TreePtr> carriedTree() { return folderTree(CORVANE_SITE_ROOT); }

}  // namespace sitetree
