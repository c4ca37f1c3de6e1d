// What the tree needs from properties, which live in the layer above it: derivation, default
// restoring, the list update and failure reports. The property layer alone fills it, at library
// load; a hook left null does nothing.
#pragma once

#include <string>

namespace qx {

class CComponent;

struct DerivationHooks {
    // True when the property c has a Default limit.
    bool (*hasDefaultLimit)(const CComponent& c) = nullptr;
    // Restores the default values of an always-cloned property.
    void (*restoreDefaultVals)(CComponent& c) = nullptr;
    // Copies the values of src into dst (properties of one type): 1 when they were equal
    // already and nothing was written, 0 after a copy, -1 when a read callback removed either.
    int (*assignFrom)(CComponent& dst, CComponent& src) = nullptr;
    // The text of c's value at index 0, for the selecting path of failure reports.
    std::string (*valueText)(const CComponent& c) = nullptr;
};

// Replaces the hooks; returns the previous set.
DerivationHooks setDerivationHooks(const DerivationHooks& hooks);
const DerivationHooks& derivationHooks();

} // namespace qx
