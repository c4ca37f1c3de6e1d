// A list: numbered entries, each empty or referring to a component, plus a name index.
#pragma once

#include "tree/Component.h"
#include "tree/ListEntry.h"
#include "tree/NameIndex.h"

#include <memory>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace qx {

constexpr size_t kMaxListEntries = 0xFFFF; // indexes 0..0xFFFE; 0xFFFF means the list itself
constexpr uint16_t kPosAppend = 0xFFFF;
constexpr uint16_t kPosFirstFree = 0xFFFE;

// Type filter bits of findComponentRecursive: kinds that do not count as a match.
constexpr uint32_t kFindSkipLists = 0x2;
constexpr uint32_t kFindSkipMethods = 0x4;
constexpr uint32_t kFindSkipProperties = 0x8;

// Mode bits of moveEntries.
constexpr uint32_t kMoveRemoveFromSource = 0x1;
constexpr uint32_t kMoveFillEmpty = 0x2;

class CPropList : public CComponent {
public:
    // A new top-level list with size empty entries; registers with the list manager.
    CPropList(const std::string& name, size_t size, uint32_t flags);
    ~CPropList() override;

    std::unique_ptr<CComponent> clone(CPropList* newOwner, const char* name,
                                      bool shareSharedData) const override;

    uint16_t listID() const { return listID_; }
    // Unique over the process's lifetime: tells this list from a later one with the same ID.
    uint64_t serial() const { return serial_; }
    // How many lists were deleted so far (see ListRef.h).
    static uint64_t deletions() { return deletions_; }

    // Takes into this list's counters what the lists below it counted and did not hand on yet.
    void settleCounts() const;
    ComponentHandle ownHandle() const { return (static_cast<uint32_t>(listID_) << 16) | 0xFFFFu; }
    ComponentHandle entryHandle(uint16_t index) const {
        return (static_cast<uint32_t>(listID_) << 16) | index;
    }
    using CComponent::entryHandle; // this list's handle in its owner

    size_t entryCount() const { return entries_.size(); }
    // Number of components in the entries (names in the index).
    size_t componentCount() const { return nameIndex_.size(); }
    // The component of an entry, null when the entry is empty; index must be below entryCount().
    CComponent* componentAt(size_t index) const { return entries_[index].component; }
    // The entry flags of an entry (0 for an empty one); index must be below entryCount().
    uint32_t entryFlags(size_t index) const { return entries_[index].entryFlags; }
    bool owns(const CComponent* c) const { return c && c->owner() == this; }
    // The index of the first empty entry; kNoIndex when every entry holds a component.
    uint16_t firstEmptyEntry() const;

    // Registers c at position (kPosAppend, kPosFirstFree or an index) and returns its entry
    // handle; the list owns c from then on and c is left empty. All checks come first: a failure
    // leaves c (still the caller's), its flags and the list unchanged. The registration notifies:
    // caller code run by it may delete this list, and c with it, before this returns; then the
    // result is kNoHandle and neither may be touched.
    template <class T>
    ComponentHandle registerComponent(std::unique_ptr<T>&& c, uint16_t position) {
        static_assert(std::is_base_of_v<CComponent, T>);
        const ComponentHandle h = attach(c.get(), position);
        c.release(); // this list's now (or gone with it)
        return h;
    }
    // The same for a list without owner list that is kept elsewhere until now: a top-level list
    // (the list manager keeps those) or a list that its maker still holds.
    ComponentHandle registerList(CPropList& list, uint16_t position) { return attach(&list, position); }
    // h, the result of a registration for a caller; EComponentIDInvalid when caller code run by
    // the registration deleted the list.
    static ComponentHandle registeredHandle(ComponentHandle h);

    // The entry handle of the component named name; 0xFFFFFFFF, or EComponentNotFound with
    // raise, when there is none.
    ComponentHandle findComponent(std::string_view name, bool raise = false) const;
    // Searches this list and, up to depth levels down, its sub-lists (depth first, in entry
    // order; a match here wins). typeFilter: kFindSkip* bits. 0xFFFFFFFF when not found.
    ComponentHandle findComponentRecursive(std::string_view name, uint32_t typeFilter,
                                           uint32_t depth) const;

    // Deletes the component at index (kNoIndex: the last entry) when this list owns it, here
    // and first in the lists derived from this one. The entry stays empty; when no named
    // component is left the list has no entries any more.
    void removeComponent(uint16_t index);

    // Moves the entries first..last (kNoIndex: the last entry) to dstPosition (kNoIndex: the end)
    // of dst; mode: kMove* bits. Refused before anything moves when a name would exist twice in
    // dst, when a list would end up inside itself, or when dst is this list.
    void moveEntries(CPropList& dst, uint16_t first, uint16_t last, uint16_t dstPosition,
                     uint32_t mode);

    // Shared flags of the entry's component with the entry flags, plus cfInvisible when an
    // enclosing list's entry carries it. std::out_of_range beyond the entries,
    // EComponentIDInvalid for an empty entry.
    uint32_t effectiveFlags(size_t index) const;
    // True when this list's entry, or that of a list above it, carries cfInvisible.
    bool enclosedInvisible() const;
    // Sets or clears entry flag bits (others are ignored) of an occupied entry; true when they
    // changed. Same failures as effectiveFlags.
    bool setEntryFlag(size_t index, uint32_t flag, bool on);

    const std::string& userText() const { return userText_; }
    void setUserText(const std::string& text) { userText_ = text; }
    const std::string& contentDescriptor() const { return contentDescriptor_; }
    // A different text notifies; true when it changed.
    bool setContentDescriptor(const std::string& text);

    // True when this list is other or lies (through owners) inside other.
    bool isWithin(const CPropList* other) const;

    CPropList* derivedFrom() const { return derivedFrom_; }
    CPropList* firstDerived() const { return firstDerived_; }
    CPropList* nextDerivedSibling() const { return nextDerivedSibling_; }

    // ---- derivation, cloning, update ----

    // A new list derived from base (owner, name null: the base's name), at the head of base's
    // chain of derived lists. Sub-lists are derived for it, always-cloned properties copied,
    // everything else shared. A failure part-way takes down what was built.
    static CPropList* derive(CPropList& base, CPropList* owner, const char* name);
    // A deep, independent copy of src with new shared data; same failure rule as derive.
    static CPropList* cloneList(const CPropList& src, CPropList* owner, const char* name);
    // The property of an entry for writing (override: WriteOverride), made this list's own first
    // when it is shared with the base (copy on write). EComponentIDInvalid for a missing entry,
    // ENotAProperty, ENoWriteRights without cfWriteAccess unless override has 0x2.
    CComponent* getPropertyForWrite(uint16_t index, uint32_t override) {
        if (index < entries_.size()) [[likely]] {
            CComponent* c = entries_[index].component;
            if (c && c->owner() == this && c->isProperty() &&
                ((override & kOverrideAccess) || (c->shared().flags() & cfWriteAccess))) [[likely]]
                return c;
        }
        return propertyForWriteSlow(index, override);
    }
    // Restores the default of an entry: a copy gives way to the base's property again, a list
    // restores its entries, an always-cloned property its default values. std::out_of_range
    // beyond the entries; empty entries, methods and entries without write rights stay.
    void restoreDefault(uint16_t index, uint32_t override);
    // restoreDefault of every entry, then this list (and the lists above it) count as default.
    void restoreDefaults(uint32_t override);
    // False for a missing or empty entry; a property without Default limit is default while this
    // derived list shares its base's component; everything else answers with isDefault().
    bool isEntryDefault(uint16_t index) const;
    // Tells the lists derived from this one of a change of the property at index (the change
    // notification of properties); lists with a copy of their own hear of it only with propagate.
    void propagateChangeToDerived(uint16_t index, bool propagate);
    // Copies the property values of src into this list entry by entry, into sub-lists too; the
    // OR of the user data of the properties whose values were equal already.
    uint64_t updateFrom(const CPropList* src);

private:
    uint16_t resolvePosition(const CComponent* c, uint16_t position) const;
    // std::out_of_range beyond the entries, EComponentIDInvalid for an empty entry.
    const ListEntry& occupiedEntry(size_t index) const;
    // Empties one entry; keeps the first-free hint a lower bound.
    void clearEntry(size_t index);
    // removeComponent's work in one list; a missing entry is left alone.
    void dropEntry(size_t index);
    // Every list derived from this one, directly or not, each after the lists derived from it
    // and after its later siblings.
    std::vector<CPropList*> derivedPostOrder() const;
    // Hands the entry at index down to the lists derived from this one and enters its name in
    // their name indexes. Called after the entry is in place, before the notification.
    void registerInDerivedLists(uint16_t index);
    // Deletes the lists derived from this one and the components it owns, in the order nested
    // deletion would take, without recursing: nesting depth is up to the caller.
    void dismantle();
    // Takes this list out of its base's chain of derived lists.
    void unlinkFromBase();

    // A copy of src for derivation (sharing src's shared data) or cloning; registers with the
    // list manager after its entries (still empty) exist.
    CPropList(const CPropList& src, CPropList* owner, const char* name, bool shareSharedData);
    // Puts this list at the head of base's chain of derived lists.
    void linkToBase(CPropList& base);
    CComponent* propertyForWriteSlow(uint16_t index, uint32_t override);
    // Lists the derived lists that take the entry at index from their base, in visiting order;
    // a list that has a component of its own there (or, when registering, the name elsewhere)
    // keeps it, and so do the lists derived from it.
    std::vector<CPropList*> entryRecipients(uint16_t index, bool replacing,
                                            const std::string& name, bool report) const;
    // Raises -2036 before a registration of c at index when the lists derived for the derived
    // lists would not fit into the list manager.
    // Registers c (see registerComponent); the caller gives up what it holds of c on success.
    ComponentHandle attach(CComponent* c, uint16_t position);
    void checkListsForDerived(const CComponent* c, uint16_t index) const;
    // Hands the entry at index down (replacing: a component taking the place of another in this
    // list) and returns the lists that received it, still to be notified.
    std::vector<CPropList*> handDownEntry(uint16_t index, bool replacing);
    // Derivation (derive) or cloning of source's whole list tree; a failure deletes what it built.
    static CPropList* copyTree(const CPropList& source, CPropList* owner, const char* name,
                               bool derive);
    void placeCopiedEntry(uint16_t index, CComponent* c, uint32_t entryFlags);

    friend class CComponent;
    // Lazy change counting: a change counts in the owner of the component at once; the owner
    // keeps it as pending, and the lists further up take pending counts when their counters are
    // read or when a list leaves its owner. Counting every change in every enclosing list at once
    // made each change cost the nesting depth (and building a deep tree quadratic).
    void queueForOwner();
    // Before the owner changes: what is pending goes to every list above, and the list leaves
    // its owner's chain.
    void handOverCounts();
    mutable uint32_t pendingChanges_ = 0;
    mutable uint32_t pendingAttributeChanges_ = 0;
    // The sub-lists with pending counts, and this list's links in its owner's chain.
    mutable CPropList* firstPending_ = nullptr;
    mutable CPropList* nextPending_ = nullptr;
    mutable CPropList* prevPending_ = nullptr;
    mutable bool queued_ = false;

    EntryArray entries_;
    uint64_t serial_ = ++serials_;
    static inline uint64_t serials_ = 0;   // guarded by the component-access lock
    static inline uint64_t deletions_ = 0; // likewise
    uint16_t listID_ = kNoIndex;
    // Every entry below this index holds a component (a hint for the first empty entry).
    mutable uint16_t firstFreeHint_ = 0;
    enum class Teardown : uint8_t { none, running, done };
    Teardown teardown_ = Teardown::none;
    CPropList* derivedFrom_ = nullptr;
    CPropList* nextDerivedSibling_ = nullptr;
    CPropList* firstDerived_ = nullptr;
    // Back link in the base's chain: unlinking stays constant-time with many derived lists.
    CPropList* prevDerivedSibling_ = nullptr;
    CNameIndex nameIndex_;
    std::string userText_;
    std::string contentDescriptor_;
};

} // namespace qx
