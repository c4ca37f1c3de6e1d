// Every node of the tree is a CComponent holding a counted reference to the data that components
// derived from one another share.
#pragma once

#include "core/IntrusivePtr.h"
#include "qxPropHandling.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx {

class CCallback;
class CComponent;
class CMethod;
class CPropList;

constexpr uint32_t kTypeProperty = 0x10000;
constexpr uint32_t kTypeList = 0x20000;
constexpr uint32_t kTypeMethod = 0x40000;
constexpr uint32_t kEntryFlagsMask = QXPROP_ENTRY_FLAGS_MASK;
constexpr uint16_t kNoIndex = 0xFFFF;

// The parts of a handle: the list ID in the high 16 bits, the entry index (kNoIndex: the list
// itself) in the low ones.
constexpr uint16_t listIdOf(ComponentHandle h) { return static_cast<uint16_t>(h >> 16); }
constexpr uint16_t entryIndexOf(ComponentHandle h) { return static_cast<uint16_t>(h & 0xFFFF); }

// A write's override (WriteOverride): kWriteNormal, or kWriteForced from a force argument. The bit
// kOverrideAccess lets a write pass cfWriteAccess and cfFixedSize; kOverrideGrowth lets it grow
// a value array beyond its maximum count.
constexpr uint32_t kOverrideGrowth = 0x1;
constexpr uint32_t kOverrideAccess = 0x2;
constexpr uint32_t kWriteNormal = kOverrideGrowth;
constexpr uint32_t kWriteForced = kOverrideGrowth | kOverrideAccess;

// The flags of components a setting creates when it stores none.
constexpr uint32_t kDefaultFlags = cfReadAccess | cfWriteAccess;

// Callback kinds (configureCallback, registerCallback and the callback objects) are the C API's
// CallbackKind: ckOnChange, ckOnRead, ckOnWrite.

// Text forms. Flags: the names of the set bits from the highest to the lowest, separated by
// separator; no bits give an empty text.
std::string flagsToText(uint32_t flags, const char* separator);
const char* componentTypeToText(uint32_t type);
const char* visibilityToText(int32_t visibility);
const char* representationToText(int32_t representation);

// What a layer above keeps in a component's shared data (a property's dictionaries), allocated
// with the rarely set attributes.
struct SharedDataPart {
    virtual ~SharedDataPart() = default;
    virtual std::unique_ptr<SharedDataPart> copy() const = 0;
};

// What components derived from one another have in common. Only its client may change it.
// A property's shared data is made by the property layer at the start of the property's own
// allocation, with the property right behind it (at kClientOffset: the client), marked so, and
// freed by that layer (setInBlockRelease). The shared data of lists and methods are made with
// new: their allocation holds the client's address at kClientOffset. Every byte counts: a tree
// may hold hundreds of thousands.
class CComponentSharedData {
public:
    CComponentSharedData(uint32_t flags, CComponent* client) : flags_(flags) {
        if (client) clientSlot() = client;
    }
    // A copy for a component that must not share: every field but the change counter (0) and
    // the client (newClient).
    CComponentSharedData(const CComponentSharedData& src, CComponent* newClient);
    CComponentSharedData(const CComponentSharedData&) = delete;
    CComponentSharedData& operator=(const CComponentSharedData&) = delete;
    ~CComponentSharedData();

    void addRef() noexcept { ++refs_; }
    void release() noexcept {
        if (--refs_ == 0) destroy();
    }
    uint32_t refCount() const { return refs_; }
    // Shared data placed at the start of its property's allocation (see above).
    void markInBlock() { inBlock_ = 1; }
    // The property behind in-block shared data was destroyed: from now on it has no client, and
    // nothing can change it (derived copies only read it).
    void clientDestroyed() { clientGone_ = 1; }
    static constexpr size_t kClientOffset = 24;
    // The client's address behind the object; placement (in-block) leaves it out. Only this
    // class itself is made with new.
    static void* operator new(size_t size);
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void* p) noexcept;

    uint32_t changeCounter() const { return changeCounter_; }
    uint32_t flags() const { return flags_; }
    const CComponent* client() const {
        if (inBlock_)
            return clientGone_ ? nullptr
                               : reinterpret_cast<const CComponent*>(
                                     reinterpret_cast<const char*>(this) + kClientOffset);
        return const_cast<CComponentSharedData*>(this)->clientSlot();
    }
    int64_t sharedUserData() const { return extras_ ? extras_->sharedUserData : 0; }
    const std::string& displayName() const;
    const std::string& documentation() const;
    int32_t representation() const {
        return representation_ == kWide ? extras_->representation : representation_;
    }
    int32_t visibility() const { return visibility_ == kWide ? extras_->visibility : visibility_; }
    const std::vector<uint16_t>& selectedFeatures() const;
    const std::vector<uint16_t>& selectingFeatures() const;

    // The set operations: pClient must be the client; each returns true when the value changed
    // (and then counts one change).
    bool setDisplayName(const std::string& text, const CComponent* pClient);
    bool setDocumentation(const std::string& text, const CComponent* pClient);
    bool setRepresentation(int32_t representation, const CComponent* pClient);
    // Warns for every enclosing list of pClient that is less visible than the new value.
    bool setVisibility(int32_t visibility, const CComponent* pClient);
    bool setSharedUserData(int64_t value, const CComponent* pClient);
    // flag: shared flag bits; on: set or clear them all.
    bool setFlag(uint32_t flag, bool on, const CComponent* pClient);

    // Feature links (entry indexes in the owner list): false when the index is present already.
    // Adding neither counts a change nor notifies.
    bool addSelectedFeature(uint16_t index, const CComponent* pClient);
    bool addSelectingFeature(uint16_t index, const CComponent* pClient);

    void countChange() { ++changeCounter_; }
    // A method's shared data is made before the method that becomes its client. In-block shared
    // data has the property behind it as client and ignores this.
    void setClient(CComponent* client) {
        if (!inBlock_) clientSlot() = client;
    }

    // Registration moves the entry flags out of the shared flags into the list entry.
    void takeEntryFlags() { flags_ &= ~kEntryFlagsMask; }
    // A cloned list's new shared data takes these over as they are, without counting a change.
    void copyPresentation(const CComponentSharedData& src);

protected:
    // The part of the layer above; null until it was made.
    SharedDataPart* part() const { return extras_ ? extras_->part.get() : nullptr; }
    // Makes the part with make() when there is none yet.
    template <class Make>
    SharedDataPart& part(Make make) {
        Extras& x = extras();
        if (!x.part) x.part = make();
        return *x.part;
    }

private:
    // Rarely set attributes, allocated on first use: most components never have any.
    struct Extras {
        Extras() = default;
        Extras(const Extras& src);
        int64_t sharedUserData = 0;
        int32_t representation = crUndefined; // when it does not fit the inline field
        int32_t visibility = cvBeginner;      // likewise
        std::string displayName;
        std::string documentation;
        std::vector<uint16_t> selectedFeatures;
        std::vector<uint16_t> selectingFeatures;
        std::unique_ptr<SharedDataPart> part;
    };
    // The inline value that sends representation and visibility to the extras.
    static constexpr int16_t kWide = INT16_MIN;
    // Stores value inline when it fits, else in the extras.
    void storeWide(int16_t& field, int32_t Extras::*wide, int32_t value);

    // Of shared data made with new only.
    CComponent*& clientSlot() {
        return *reinterpret_cast<CComponent**>(reinterpret_cast<char*>(this) + kClientOffset);
    }
    void destroy() noexcept;
    void checkClient(const CComponent* pClient, const char* nullMessage) const;
    bool setText(std::string Extras::*field, const std::string& text, const CComponent* pClient);
    bool addFeature(std::vector<uint16_t> Extras::*field, uint16_t index,
                    const CComponent* pClient);
    Extras& extras();

    uint32_t refs_ : 30 = 0;
    uint32_t inBlock_ : 1 = 0;
    uint32_t clientGone_ : 1 = 0;
    uint32_t changeCounter_ = 0;
    uint32_t flags_;
    int16_t representation_ = crUndefined;
    int16_t visibility_ = cvBeginner;
    std::unique_ptr<Extras> extras_;
};
static_assert(sizeof(CComponentSharedData) <= CComponentSharedData::kClientOffset &&
              CComponentSharedData::kClientOffset % alignof(CComponent*) == 0);

using SharedDataRef = IntrusivePtr<CComponentSharedData>;

// Destroys shared data marked markInBlock whose count went to 0, and frees the allocation it
// began. Set by the property layer whenever it makes such shared data; not one of the
// replaceable hook tables, so that a test's hooks never leak a property.
using InBlockRelease = void (*)(CComponentSharedData* shared) noexcept;
void setInBlockRelease(InBlockRelease release);

// Caller code run from a notification or a callback may delete components, the one it was run
// for included. A watch made before such a call tells afterwards which of the watched components
// still exist. Watches are made and ended under the component-access lock.
class CComponentWatch {
public:
    CComponentWatch() noexcept;
    explicit CComponentWatch(const CComponent* c) : CComponentWatch() { add(c); }
    ~CComponentWatch();
    CComponentWatch(const CComponentWatch&) = delete;
    CComponentWatch& operator=(const CComponentWatch&) = delete;

    // Returns the slot of c.
    size_t add(const CComponent* c);
    size_t size() const { return count_; }
    // The component of a slot, null once it was destroyed.
    const CComponent* get(size_t slot) const {
        return slot < kInline ? inline_[slot] : more_[slot - kInline];
    }
    bool alive(size_t slot = 0) const { return get(slot) != nullptr; }

    // Called by every component's destructor.
    static void componentDestroyed(const CComponent* c) noexcept;

private:
    static constexpr size_t kInline = 4;
    const CComponent* inline_[kInline] = {};
    std::vector<const CComponent*> more_;
    size_t count_ = 0;
    CComponentWatch* prev_ = nullptr;
    CComponentWatch* next_ = nullptr;
};

// Members that most components never set, allocated on first use: a tree may hold hundreds of
// thousands of components, and each pointer left out of the component counts. The access slots,
// the own format and the maximum count are a property's.
struct ComponentExtras {
    int64_t userData = 0;
    CMethod* changeMethod = nullptr;
    CCallback* changeCallback = nullptr;
    CMethod* validationMethod = nullptr;
    CCallback* readCallback = nullptr;
    CCallback* writeCallback = nullptr;
    std::string format; // empty: the value type's default
    uint32_t maxValCount = 0xFFFFFFFFu;
};

class CComponent {
public:
    CComponent(const CComponent&) = delete;
    CComponent& operator=(const CComponent&) = delete;

    // ---- virtual operations, in slot order ----

    // Counts the change here and in every enclosing list; with an owner, calls the change method
    // (valueChanged) and fires the change callback (valueChanged or force).
    virtual void notifyChange(bool valueChanged, bool attributesChanged, bool propagate, bool force);
    // Kind 0 attaches callback as change callback (null detaches); other kinds raise.
    virtual void configureCallback(int kind, CCallback* callback);
    virtual bool isDefault() const { return isDefault_; }
    virtual ~CComponent();
    // A copy owned by newOwner, named name (null: this name), sharing this shared data or with a
    // copy of its own.
    virtual std::unique_ptr<CComponent> clone(CPropList* newOwner, const char* name,
                                              bool shareSharedData) const = 0;
    virtual void invalidate() { notifyChange(false, true, true, true); }
    virtual CMethod* changeMethod() const { return extras_ ? extras_->changeMethod : nullptr; }
    // Returns the old value; a change notifies.
    virtual bool setChangeMethodDisabled(bool disabled);
    virtual bool isChangeMethodDisabled() const { return changeMethodDisabled_; }
    // Returns the old value; no notification.
    virtual bool setChangeCallbackDisabled(bool disabled);
    virtual bool isChangeCallbackDisabled() const { return changeCallbackDisabled_; }
    // Kind 0 makes method the change method; other kinds raise.
    virtual void registerCallback(CMethod* method, int kind);
    // Forgets method wherever this component refers to it, without notification: the method is
    // being destroyed.
    virtual void dropMethodReference(const CMethod* method);

    // ---- plain operations ----

    const std::string& name() const { return name_; }
    CPropList* owner() const { return owner_; }
    // A list that changes its owner first hands what it counted on to the lists above it.
    void setOwner(CPropList* owner);
    uint16_t entryIndex() const { return entryIndex_; }
    void setEntryIndex(uint16_t index) { entryIndex_ = index; }
    // (owner list ID << 16) | entry index; 0xFFFFFFFF without owner.
    ComponentHandle entryHandle() const;

    // A list's counters take in first what its sub-lists counted and did not hand on yet.
    uint32_t changeCounter() const {
        settleIfList();
        return changeCounter_;
    }
    uint32_t attributeChangeCounter() const {
        settleIfList();
        return attributeChangeCounter_;
    }
    int64_t userData() const { return extras_ ? extras_->userData : 0; }
    void setUserData(int64_t value) {
        if (value || extras_) extras().userData = value;
    }

    // Sets the default flag here and carries the value up through the owners, stopping at the
    // first list that has it already.
    void setDefault(bool isDefault);

    // The notification of a changed value, for a component no derived list takes from: the same
    // counting and calls as notifyChange(true, false, false, false), without its general steps.
    void notifyValueChange();

    CCallback* changeCallback() const { return extras_ ? extras_->changeCallback : nullptr; }
    // Sets the slot without touching any attached set (while a callback runs, its slot is empty).
    void setChangeCallbackSlot(CCallback* cb) {
        if (!cb && !extras_) return;
        extras().changeCallback = cb;
        updateSlotCount();
    }

    CComponentSharedData& shared() const { return *shared_; }
    const SharedDataRef& sharedRef() const { return shared_; }
    // kTypeProperty + value type, kTypeList or kTypeMethod.
    uint32_t type() const { return (static_cast<uint32_t>(kind_) << 16) | subtype_; }
    bool isProperty() const { return (type() & kTypeProperty) != 0; }
    bool isList() const { return (type() & kTypeList) != 0; }
    bool isMethod() const { return (type() & kTypeMethod) != 0; }

    // The display name and documentation through this component as client; a changed text
    // notifies (value changed).
    bool setDisplayName(const std::string& text);
    bool setDocumentation(const std::string& text);

protected:
    // A new component with fresh shared data of its own.
    CComponent(std::string name, uint32_t type, uint32_t flags);
    CComponent(std::string name, uint32_t type, SharedDataRef shared);
    // A copy of src (clone, derivation): counters, user data, disabling flags and change method
    // copied, attached to src's change callback; the subclass then gives it shared data.
    CComponent(const CComponent& src, CPropList* owner, const char* name);
    void setSharedData(SharedDataRef shared) {
        shared_ = std::move(shared);
        updateSlotCount();
    }
    void addCounts(uint32_t changes, uint32_t attributeChanges) {
        changeCounter_ += changes;
        attributeChangeCounter_ += attributeChanges;
    }
    uint16_t subtype() const { return subtype_; }
    const ComponentExtras* extrasIfAny() const { return extras_.get(); }
    ComponentExtras& extras() {
        if (!extras_) extras_ = std::make_unique<ComponentExtras>();
        return *extras_;
    }

private:
    void setType(uint32_t type);
    void settleIfList() const;
    // Counts a change of this component, or in it, in its owner and (lazily) above.
    void countInOwners(bool attributesChanged);
    // Whether a list above this component has change calls (a list without owner has none).
    bool enclosingListsHaveCalls() const;
    // Keeps the number of lists with a change method or callback up to date.
    void updateSlotCount();
    void countChange(bool attributesChanged) {
        ++changeCounter_;
        if (attributesChanged) ++attributeChangeCounter_;
    }
    bool hasChangeCalls() const {
        return extras_ && ((extras_->changeMethod && !changeMethodDisabled_) ||
                           (extras_->changeCallback && !changeCallbackDisabled_));
    }
    // Steps of a change notification after the counting, for a component with an owner. False
    // when caller code run by them deleted this component.
    bool changeCalls(bool valueChanged, bool force);
    // The lists above this one count the change; with valueChanged their change calls follow,
    // outermost first, as if each had been notified in turn. False when caller code run by
    // those calls deleted this component.
    bool notifyEnclosingLists(bool valueChanged, bool attributesChanged);
    // The change calls of the lists above this one, outermost first; false when caller code run
    // by them deleted this component.
    bool enclosingChangeCalls();

    // Ordered for size: the small members last, so that a subclass's small members fill the
    // padding behind them.
    uint32_t changeCounter_ = 0;
    uint32_t attributeChangeCounter_ = 0;
    CPropList* owner_ = nullptr;
    std::string name_;
    SharedDataRef shared_;
    std::unique_ptr<ComponentExtras> extras_;
    uint16_t entryIndex_ = kNoIndex;
    uint16_t subtype_ = 0; // the low 16 bits of the type (a property's value type)
    bool isDefault_ : 1 = false;
    bool changeMethodDisabled_ : 1 = false;
    bool changeCallbackDisabled_ : 1 = false;
    bool slotsCounted_ : 1 = false;
    uint8_t kind_ : 3 = 0; // the type's bits above them: kTypeProperty, kTypeList, kTypeMethod
};

} // namespace qx
