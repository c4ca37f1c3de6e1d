// What derivation, default restoring and the list update need from properties, which live in
// the layer above the tree: installed at library load; a hook left null does nothing.
#pragma once

namespace qx {

class CComponent;

struct DerivationHooks {
    // True when the property c has a Default limit.
    bool (*hasDefaultLimit)(const CComponent& c) = nullptr;
    // Restores the default values of an always-cloned property.
    void (*restoreDefaultVals)(CComponent& c) = nullptr;
    // Copies the values of src into dst (properties of one type): 1 when they were equal
    // already and nothing was written, 0 after a copy.
    int (*assignFrom)(CComponent& dst, CComponent& src) = nullptr;
};

// Replaces the hooks; returns the previous set.
DerivationHooks setDerivationHooks(const DerivationHooks& hooks);
const DerivationHooks& derivationHooks();

} // namespace qx
