#pragma once

namespace qx {

// Hands the tree the property operations it calls out to; once, at library load.
void installPropertyHooks();

} // namespace qx
