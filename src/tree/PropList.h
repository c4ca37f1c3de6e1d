// A list: numbered entries, each empty or referring to a component, plus a name index.
#pragma once

#include "tree/Component.h"

#include <map>
#include <string>
#include <vector>

namespace qx {

constexpr size_t kMaxListEntries = 0xFFFF; // indexes 0..0xFFFE; 0xFFFF means the list itself
constexpr uint16_t kPosAppend = 0xFFFF;
constexpr uint16_t kPosFirstFree = 0xFFFE;

// The place of a component in a list. Counted: derived lists share cells with their base.
struct EntryCell {
    CComponent* component = nullptr; // owning when component->owner() is the list
    uint32_t entryFlags = 0;         // bits of kEntryFlagsMask only
    uint32_t refs = 0;

    void addRef() noexcept { ++refs; }
    void release() noexcept {
        if (--refs == 0) delete this;
    }
};
using EntryRef = IntrusivePtr<EntryCell>;

class CPropList : public CComponent {
public:
    // A new top-level list with size empty entries; registers with the list manager.
    CPropList(const std::string& name, size_t size, uint32_t flags);
    ~CPropList() override;

    uint16_t listID() const { return listID_; }
    ComponentHandle ownHandle() const { return (static_cast<uint32_t>(listID_) << 16) | 0xFFFFu; }
    ComponentHandle entryHandle(uint16_t index) const {
        return (static_cast<uint32_t>(listID_) << 16) | index;
    }

    size_t entryCount() const { return entries_.size(); }
    // The component of an entry, null when the entry is empty; index must be below entryCount().
    CComponent* componentAt(size_t index) const {
        const EntryRef& e = entries_[index];
        return e ? e->component : nullptr;
    }
    bool owns(const CComponent* c) const { return c && c->owner() == this; }

    // Registers c at position (kPosAppend, kPosFirstFree or an index) and returns its entry
    // handle. All checks come first: a failure leaves c and the list unchanged.
    ComponentHandle registerComponent(CComponent* c, uint16_t position);

    // True when this list is other or lies (through owners) inside other.
    bool isWithin(const CPropList* other) const;

    CPropList* derivedFrom() const { return derivedFrom_; }
    CPropList* firstDerived() const { return firstDerived_; }
    CPropList* nextDerivedSibling() const { return nextDerivedSibling_; }

private:
    uint16_t resolvePosition(const CComponent* c, uint16_t position) const;

    std::vector<EntryRef> entries_;
    uint16_t listID_ = kNoIndex;
    CPropList* derivedFrom_ = nullptr;
    CPropList* nextDerivedSibling_ = nullptr;
    CPropList* firstDerived_ = nullptr;
    std::map<std::string, uint16_t> nameIndex_;
};

} // namespace qx
