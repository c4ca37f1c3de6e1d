#pragma once

namespace qx {

// Hands the frame the tree's shutdown and the component information text.
void installTreeHooks();

} // namespace qx
