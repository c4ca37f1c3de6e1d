// Weak references to lists for walks that run caller code between their steps.
//
// Caller code (callbacks, change and validation methods) runs with the component-access lock
// left, so it, or another thread in that gap, may delete any list. A walk keeps the lists it
// works on as ListRefs and asks alive() after every step that may have run caller code: a
// deleted list is never touched again. The serial tells a list from a newer one that took the
// same ID and perhaps the same address.
#pragma once

#include "tree/PropList.h"
#include "tree/PropListManager.h"

#include <cstdint>

namespace qx {

class ListRef {
public:
    ListRef() = default;
    explicit ListRef(const CPropList* l)
        : list_(const_cast<CPropList*>(l)), serial_(l ? l->serial() : 0), id_(l ? l->listID() : kNoIndex) {}

    bool alive() const {
        if (!list_) return false;
        const CPropListManager* m = CPropListManager::existing();
        // findList only compares the table's entry: the list is dereferenced once it is known
        // to be registered, that is, alive.
        return m && m->findList(id_) == list_ && list_->serial() == serial_;
    }
    CPropList* get() const { return list_; }
    CPropList* operator->() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    CPropList* list_ = nullptr;
    uint64_t serial_ = 0;
    uint16_t id_ = kNoIndex;
};

// Counts list deletions: a walk that saw the same count before and after caller code knows that
// no list went away in between and can skip checking its references.
inline uint64_t listDeletions() { return CPropList::deletions(); }

} // namespace qx
