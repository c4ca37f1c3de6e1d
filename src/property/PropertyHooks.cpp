// What the tree asks of properties: the text of a selector's value in failure reports.
#include "property/PropertyHooks.h"

#include "property/Property.h"
#include "tree/ComponentHooks.h"

namespace qx {

namespace {

std::string firstValueText(const CComponent& c) {
    if (!c.isProperty()) return std::string();
    return const_cast<CProperty&>(static_cast<const CProperty&>(c)).getValAsString(nullptr, 0);
}

} // namespace

void installPropertyHooks() {
    ComponentEventHooks hooks = componentEventHooks();
    hooks.valueText = &firstValueText;
    setComponentEventHooks(hooks);
}

} // namespace qx
