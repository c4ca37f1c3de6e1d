// What the tree needs from the interface layer (callbacks and methods). The tree keeps plain
// references to callback objects and methods and calls out through these functions, which that
// layer alone installs at start-up; a hook left null does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

class CCallback;
class CComponent;
class CMethod;
class CPropList;

struct ComponentEventHooks {
    // Lists c in the attached set of cb / removes it from that set.
    void (*attachCallback)(CCallback& cb, CComponent& c) = nullptr;
    void (*detachCallback)(CCallback& cb, CComponent& c) = nullptr;
    // Calls the change method of the component at list's entry index, for list and the lists
    // derived from it. The component has a change method that is not disabled.
    void (*callChangeMethod)(CPropList& list, uint16_t index) = nullptr;
    // Fires c's change callback with the handle (listID << 16 | c's entry index). c has a change
    // callback that is not disabled.
    void (*fireChangeCallback)(CComponent& c, uint16_t listID) = nullptr;
    // c took / dropped one reference to m as change or validation method. The hooks only count
    // references by address, so that a method being destroyed can clear them.
    void (*methodReferenced)(const CMethod* m, CComponent& c) = nullptr;
    void (*methodUnreferenced)(const CMethod* m, CComponent& c) = nullptr;
};

// Told of every change notification of a component in a list, after the counting and before
// the change calls (the live view's watch). Set and read under the component-access lock; it
// only queues, so it never blocks and never runs caller code.
using ChangeObserver = void (*)(CComponent& c, bool valueChanged, bool attributesChanged) noexcept;
void setChangeObserver(ChangeObserver observer);
// Told when a list is made or deleted (which no change notification reports for a top-level
// list); under the same rules as the change observer. The list may be half built or half gone.
using ListSetObserver = void (*)() noexcept;
void setListSetObserver(ListSetObserver observer);

// Replaces the hooks; returns the previous set (tests put it back).
ComponentEventHooks setComponentEventHooks(const ComponentEventHooks& hooks);
const ComponentEventHooks& componentEventHooks();

} // namespace qx
