// The place of a component in a list.
#pragma once

#include <cstdint>
#include <vector>

namespace qx {

class CComponent;

// Held by value in the list: derived lists and moves always give a list entries of its own, so
// an entry never needs to be shared, and a component costs no separate allocation for its place.
struct ListEntry {
    CComponent* component = nullptr; // owning when component->owner() is the list; null: empty
    uint32_t entryFlags = 0;         // bits of kEntryFlagsMask only
};
using EntryArray = std::vector<ListEntry>;

} // namespace qx
