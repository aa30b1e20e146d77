// The site tree that the executable carries. Its top folder "site" holds the documentation site.
#pragma once

#include "base/error.h"
#include "sitetree/sitetree.h"

namespace sitetree {

// The whole carried tree (the site is its sub-tree "site").
base::Result<TreePtr> carriedTree();

}  // namespace sitetree
