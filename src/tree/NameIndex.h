// The name index of a list: component name -> entry index, names unique.
//
// A slot holds only the 16-bit entry index and 16 bits of the name's hash (open addressing);
// the name is read through the entry. So the index costs a few bytes per component instead of
// a tree node with its own copy of the name, and lookups stay constant-time at 65535 entries.
// The price: every indexed entry must hold its component while the index refers to it, so
// names are erased before their entry is cleared and inserted after it is stored. Nothing
// needs the names in order.
#pragma once

#include "tree/ListEntry.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qx {

class CNameIndex {
public:
    static constexpr int kNotFound = -1;

    size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }

    // The entry index of name, or kNotFound.
    int find(std::string_view name, const EntryArray& entries) const;
    // Makes room for n names, so that the inserts up to n cannot fail. May throw bad_alloc
    // (and then changes nothing).
    void reserve(size_t n, const EntryArray& entries);
    // name must not be indexed yet, and entries[index] must hold the component of that name.
    // Call reserve(size() + 1) first to keep this from allocating.
    void insert(std::string_view name, uint16_t index, const EntryArray& entries);
    // False when name is not indexed.
    bool erase(std::string_view name, const EntryArray& entries);
    // Rebuilding after entries were renumbered, in two steps so that only the first can fail:
    // prepare empties the index and makes room for count names (may throw bad_alloc), fill
    // then indexes every entry that holds a component (at most count of them).
    void prepare(size_t count);
    void fill(const EntryArray& entries) noexcept;
    void swap(CNameIndex& other) noexcept;
    void clear() noexcept;

private:
    struct Slot {
        uint16_t entry = kNoEntry; // kNoEntry: free (tag 0) or erased (tag 1)
        uint16_t tag = 0;
    };
    static constexpr uint16_t kNoEntry = 0xFFFF;

    static uint64_t hashOf(std::string_view name);
    static uint16_t tagOf(uint64_t hash) { return static_cast<uint16_t>(hash >> 48); }
    static bool isFree(const Slot& s) { return s.entry == kNoEntry && s.tag == 0; }
    static bool isErased(const Slot& s) { return s.entry == kNoEntry && s.tag == 1; }
    // The slot holding name, or -1.
    long findSlot(std::string_view name, uint64_t hash, const EntryArray& entries) const;
    void rehash(size_t capacity, const EntryArray& entries);
    void place(uint16_t index, uint64_t hash);

    std::vector<Slot> slots_; // size 0 or a power of two
    uint32_t live_ = 0;
    uint32_t erased_ = 0;
};

} // namespace qx
