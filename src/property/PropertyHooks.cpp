// What the tree asks of properties: the text of a selector's value in failure reports, and the
// value operations that derivation, default restoring and the list update need.
#include "property/PropertyHooks.h"

#include "property/Property.h"
#include "tree/ComponentHooks.h"
#include "tree/DerivationHooks.h"

namespace qx {

namespace {

std::string firstValueText(const CComponent& c) {
    if (!c.isProperty()) return std::string();
    return const_cast<CProperty&>(static_cast<const CProperty&>(c)).getValAsString(nullptr, 0);
}

bool hasDefaultLimit(const CComponent& c) {
    return static_cast<const CProperty&>(c).propShared().limit(kLimitDefault) != nullptr;
}

void restoreDefaultVals(CComponent& c) { static_cast<CProperty&>(c).restoreDefaultVals(); }

int assignFrom(CComponent& dst, CComponent& src) {
    return static_cast<CProperty&>(dst).assignFrom(static_cast<CProperty&>(src));
}

} // namespace

void installPropertyHooks() {
    DerivationHooks hooks;
    hooks.hasDefaultLimit = &hasDefaultLimit;
    hooks.restoreDefaultVals = &restoreDefaultVals;
    hooks.assignFrom = &assignFrom;
    hooks.valueText = &firstValueText;
    setDerivationHooks(hooks);
}

} // namespace qx
