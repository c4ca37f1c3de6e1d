#include "tree/NameIndex.h"

#include "tree/Component.h"

#include <functional>
#include <string>
#include <utility>

namespace qx {

namespace {

const std::string* nameAt(const EntryArray& entries, uint16_t index) {
    if (index >= entries.size()) return nullptr;
    const CComponent* c = entries[index].component;
    return c ? &c->name() : nullptr;
}

// Live and erased slots stay at most 3/4 of the table, so every probe ends at a free slot.
bool fits(size_t used, size_t capacity) { return used * 4 <= capacity * 3; }

} // namespace

uint64_t CNameIndex::hashOf(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

long CNameIndex::findSlot(std::string_view name, uint64_t hash, const EntryArray& entries) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    const uint16_t tag = tagOf(hash);
    for (size_t pos = hash & mask, n = 0; n < slots_.size(); pos = (pos + 1) & mask, ++n) {
        const Slot& s = slots_[pos];
        if (isFree(s)) return -1;
        if (s.entry == kNoEntry || s.tag != tag) continue;
        const std::string* stored = nameAt(entries, s.entry);
        if (stored && *stored == name) return static_cast<long>(pos);
    }
    return -1;
}

int CNameIndex::find(std::string_view name, const EntryArray& entries) const {
    if (live_ == 0) return kNotFound;
    const long slot = findSlot(name, hashOf(name), entries);
    return slot < 0 ? kNotFound : slots_[static_cast<size_t>(slot)].entry;
}

void CNameIndex::place(uint16_t index, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
        Slot& s = slots_[pos];
        if (s.entry != kNoEntry) continue;
        if (isErased(s)) --erased_;
        s.entry = index;
        s.tag = tagOf(hash);
        ++live_;
        return;
    }
}

void CNameIndex::rehash(size_t capacity, const EntryArray& entries) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    live_ = 0;
    erased_ = 0;
    for (const Slot& s : old) {
        if (s.entry == kNoEntry) continue;
        // An entry that lost its component drops out (cannot happen while the list keeps
        // names and entries together).
        if (const std::string* name = nameAt(entries, s.entry)) place(s.entry, hashOf(*name));
    }
}

void CNameIndex::reserve(size_t n, const EntryArray& entries) {
    if (!slots_.empty() && fits(n + erased_, slots_.size())) return;
    size_t capacity = 8;
    while (!fits(n, capacity)) capacity *= 2;
    // Erased slots alone may have filled the table: rehashing at the same size drops them.
    if (capacity < slots_.size()) capacity = slots_.size();
    rehash(capacity, entries);
}

void CNameIndex::insert(std::string_view name, uint16_t index, const EntryArray& entries) {
    reserve(static_cast<size_t>(live_) + 1, entries);
    place(index, hashOf(name));
}

bool CNameIndex::erase(std::string_view name, const EntryArray& entries) {
    if (live_ == 0) return false;
    const long found = findSlot(name, hashOf(name), entries);
    if (found < 0) return false;
    if (--live_ == 0) {
        clear();
        return true;
    }
    const size_t mask = slots_.size() - 1;
    size_t pos = static_cast<size_t>(found);
    slots_[pos] = Slot{kNoEntry, 1};
    ++erased_;
    // Before a free slot no probe needs the erased marks: they become free again.
    if (isFree(slots_[(pos + 1) & mask])) {
        while (isErased(slots_[pos])) {
            slots_[pos] = Slot{};
            --erased_;
            pos = (pos - 1) & mask;
        }
    }
    return true;
}

void CNameIndex::prepare(size_t count) {
    clear();
    if (count == 0) return;
    size_t capacity = 8;
    while (!fits(count, capacity)) capacity *= 2;
    slots_.resize(capacity);
}

void CNameIndex::fill(const EntryArray& entries) noexcept {
    if (slots_.empty()) return;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].component && fits(live_ + 1, slots_.size()))
            place(static_cast<uint16_t>(i), hashOf(entries[i].component->name()));
}

void CNameIndex::swap(CNameIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(live_, other.live_);
    std::swap(erased_, other.erased_);
}

void CNameIndex::clear() noexcept {
    std::vector<Slot>().swap(slots_);
    live_ = 0;
    erased_ = 0;
}

} // namespace qx
