#include "tree/Component.h"

#include "tree/PropList.h"

namespace qx {

void CComponent::notifyChange(bool valueChanged, bool attributesChanged, bool /*propagate*/,
                              bool /*force*/) {
    ++changeCounter_;
    if (attributesChanged) ++attributeChangeCounter_;
    if (owner_) owner_->notifyChange(valueChanged, attributesChanged, false, false);
}

} // namespace qx
