#include "tree/Component.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "tree/ComponentHooks.h"
#include "tree/PropList.h"

#include <algorithm>
#include <new>

namespace qx {

// ---- hooks ------------------------------------------------------------------------------------

namespace {
ComponentEventHooks g_eventHooks;
ChangeObserver g_changeObserver = nullptr;
} // namespace

void setChangeObserver(ChangeObserver observer) { g_changeObserver = observer; }

ComponentEventHooks setComponentEventHooks(const ComponentEventHooks& hooks) {
    ComponentEventHooks old = g_eventHooks;
    g_eventHooks = hooks;
    return old;
}

const ComponentEventHooks& componentEventHooks() { return g_eventHooks; }

// ---- watches ----------------------------------------------------------------------------------

namespace {
CComponentWatch* g_watches = nullptr; // the open watches, guarded by the component-access lock
size_t g_listsWithChangeSlots = 0;     // lists with a change method or callback; likewise
} // namespace

CComponentWatch::CComponentWatch() noexcept : next_(g_watches) {
    if (next_) next_->prev_ = this;
    g_watches = this;
}

CComponentWatch::~CComponentWatch() {
    // Watches of different threads end in any order.
    if (prev_) prev_->next_ = next_;
    else g_watches = next_;
    if (next_) next_->prev_ = prev_;
}

size_t CComponentWatch::add(const CComponent* c) {
    if (count_ < kInline) inline_[count_] = c;
    else more_.push_back(c);
    return count_++;
}

void CComponentWatch::componentDestroyed(const CComponent* c) noexcept {
    for (CComponentWatch* w = g_watches; w; w = w->next_) {
        for (size_t i = 0; i < w->count_ && i < kInline; ++i)
            if (w->inline_[i] == c) w->inline_[i] = nullptr;
        for (const CComponent*& m : w->more_)
            if (m == c) m = nullptr;
    }
}

// ---- text forms -------------------------------------------------------------------------------

std::string flagsToText(uint32_t flags, const char* separator) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {cfAlwaysForceUpdate, "cfAlwaysForceUpdate"},
        {cfShouldBeDisplayedAsEnumeration, "cfShouldBeDisplayedAsEnumeration"},
        {cfContainsBinaryData, "cfContainsBinaryData"},
        {cfNotImplemented, "cfNotImplemented"},
        {cfNotAvailable, "cfNotAvailable"},
        {cfAlwaysForceClone, "cfAlwaysForceClone"},
        {cfDisallowSerialize, "cfDisallowSerialize"},
        {cfShouldBeDisplayedAsList, "cfShouldBeDisplayedAsList"},
        {cfAllowValueCombinations, "cfAllowValueCombinations"},
        {cfInvisible, "cfInvisible"},
        {cfFixedSize, "cfFixedSize"},
        {cfWriteAccess, "cfWriteAccess"},
        {cfReadAccess, "cfReadAccess"},
    };
    std::string text;
    for (const auto& n : kNames) {
        if (!(flags & n.bit)) continue;
        if (!text.empty() && separator) text += separator;
        text += n.name;
    }
    return text;
}

const char* componentTypeToText(uint32_t type) {
    switch (type) {
    case ctProp: return "property";
    case ctPropInt: return "32 bit integer property";
    case ctPropFloat: return "64 bit floating point property";
    case ctPropPtr: return "pointer property";
    case ctPropString: return "string property";
    case ctPropInt64: return "64 bit integer property";
    case ctList: return "list";
    case ctMeth: return "method";
    default: return "unknown component type";
    }
}

const char* visibilityToText(int32_t visibility) {
    static const char* const kTexts[] = {"Beginner", "Expert", "Guru", "Invisible"};
    if (visibility < 0 || visibility > cvInvisible) return "Unknown visibility";
    return kTexts[visibility];
}

const char* representationToText(int32_t representation) {
    static const char* const kTexts[] = {"Undefined",   "Linear",     "Logarithmic", "Boolean",
                                         "PureNumber",  "HexNumber",  "IPv4Address", "MACAddress",
                                         "FileName",    "DirectoryName"};
    if (representation < 0 || representation > crDirectoryName) return "Unknown representation";
    return kTexts[representation];
}

// ---- shared data ------------------------------------------------------------------------------

CComponentSharedData::CComponentSharedData(const CComponentSharedData& src, CComponent* newClient)
    : flags_(src.flags_),
      representation_(src.representation_),
      visibility_(src.visibility_),
      extras_(src.extras_ ? std::make_unique<Extras>(*src.extras_) : nullptr) {
    if (newClient) clientSlot() = newClient;
}

void* CComponentSharedData::operator new(size_t size) {
    // A larger class would put members where the client's address goes.
    if (size > kClientOffset) throw std::bad_alloc();
    void* p = ::operator new(kClientOffset + sizeof(CComponent*));
    *reinterpret_cast<CComponent**>(static_cast<char*>(p) + kClientOffset) = nullptr;
    return p;
}

void CComponentSharedData::operator delete(void* p) noexcept { ::operator delete(p); }

CComponentSharedData::Extras::Extras(const Extras& src)
    : sharedUserData(src.sharedUserData),
      representation(src.representation),
      visibility(src.visibility),
      displayName(src.displayName),
      documentation(src.documentation),
      selectedFeatures(src.selectedFeatures),
      selectingFeatures(src.selectingFeatures),
      part(src.part ? src.part->copy() : nullptr) {}

void CComponentSharedData::copyPresentation(const CComponentSharedData& src) {
    storeWide(representation_, &Extras::representation, src.representation());
    storeWide(visibility_, &Extras::visibility, src.visibility());
}

void CComponentSharedData::storeWide(int16_t& field, int32_t Extras::*wide, int32_t value) {
    if (value > INT16_MIN && value <= INT16_MAX) {
        field = static_cast<int16_t>(value);
    } else {
        extras().*wide = value;
        field = kWide;
    }
}

CComponentSharedData::~CComponentSharedData() = default;

namespace {
InBlockRelease g_inBlockRelease = nullptr;
} // namespace

void setInBlockRelease(InBlockRelease release) { g_inBlockRelease = release; }

void CComponentSharedData::destroy() noexcept {
    if (!inBlock_) delete this;
    else if (g_inBlockRelease) g_inBlockRelease(this);
}

namespace {
const std::string& emptyText() {
    static const std::string empty;
    return empty;
}
const std::vector<uint16_t>& emptyFeatures() {
    static const std::vector<uint16_t> empty;
    return empty;
}
} // namespace

const std::string& CComponentSharedData::displayName() const {
    return extras_ ? extras_->displayName : emptyText();
}
const std::string& CComponentSharedData::documentation() const {
    return extras_ ? extras_->documentation : emptyText();
}
const std::vector<uint16_t>& CComponentSharedData::selectedFeatures() const {
    return extras_ ? extras_->selectedFeatures : emptyFeatures();
}
const std::vector<uint16_t>& CComponentSharedData::selectingFeatures() const {
    return extras_ ? extras_->selectingFeatures : emptyFeatures();
}

CComponentSharedData::Extras& CComponentSharedData::extras() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
}

void CComponentSharedData::checkClient(const CComponent* pClient, const char* nullMessage) const {
    if (!pClient) throw EInvalidInputParameter(nullMessage);
    if (pClient != client()) throw ENoWriteRights(pClient->name());
}

namespace {
constexpr const char* kSetFeatureNullClient =
    "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!";
} // namespace

bool CComponentSharedData::setText(std::string Extras::*field, const std::string& text,
                                   const CComponent* pClient) {
    checkClient(pClient, kSetFeatureNullClient);
    if ((extras_ ? (*extras_).*field : emptyText()) == text) return false;
    extras().*field = text;
    ++changeCounter_;
    return true;
}

bool CComponentSharedData::setDisplayName(const std::string& text, const CComponent* pClient) {
    return setText(&Extras::displayName, text, pClient);
}

bool CComponentSharedData::setDocumentation(const std::string& text, const CComponent* pClient) {
    return setText(&Extras::documentation, text, pClient);
}

bool CComponentSharedData::setRepresentation(int32_t representation, const CComponent* pClient) {
    checkClient(pClient, kSetFeatureNullClient);
    if (this->representation() == representation) return false;
    storeWide(representation_, &Extras::representation, representation);
    ++changeCounter_;
    return true;
}

bool CComponentSharedData::setVisibility(int32_t visibility, const CComponent* pClient) {
    // A refused change warns about nothing.
    checkClient(pClient, kSetFeatureNullClient);
    for (const CPropList* l = pClient->owner(); l; l = l->owner()) {
        const int32_t listVisibility = l->shared().visibility();
        if (listVisibility > visibility)
            writeWarning("%s(%d): A sub-components visibility should not be greater than the "
                         "visibility of any list it resides in. Sub-Component: %s(desired "
                         "visibility: %s), Parent: %s(visibility: %s).\n",
                         "qx::CComponentSharedData::setVisibility", __LINE__,
                         pClient->name().c_str(), visibilityToText(visibility), l->name().c_str(),
                         visibilityToText(listVisibility));
    }
    if (this->visibility() == visibility) return false;
    storeWide(visibility_, &Extras::visibility, visibility);
    ++changeCounter_;
    return true;
}

bool CComponentSharedData::setSharedUserData(int64_t value, const CComponent* pClient) {
    checkClient(pClient, kSetFeatureNullClient);
    if (sharedUserData() == value) return false;
    extras().sharedUserData = value;
    ++changeCounter_;
    return true;
}

bool CComponentSharedData::setFlag(uint32_t flag, bool on, const CComponent* pClient) {
    if (!pClient)
        throw EInvalidInputParameter(
            "CComponentSharedData::setFlag: Invalid 'pClient' pointer detected!");
    if (pClient != client()) throw ENoWriteRights(pClient->name());
    // Derived lists decide at derivation time which properties they copy; that choice must
    // not change under them.
    if ((flag & cfAlwaysForceClone) && pClient->isProperty()) {
        const CPropList* o = pClient->owner();
        if (o && (o->derivedFrom() || o->firstDerived())) throw ENoWriteRights(pClient->name());
    }
    const uint32_t wanted = on ? (flags_ | flag) : (flags_ & ~flag);
    if (wanted == flags_) return false;
    flags_ = wanted;
    ++changeCounter_;
    return true;
}

bool CComponentSharedData::addFeature(std::vector<uint16_t> Extras::*field, uint16_t index,
                                      const CComponent* pClient) {
    checkClient(pClient, kSetFeatureNullClient);
    std::vector<uint16_t>& features = extras().*field;
    if (std::find(features.begin(), features.end(), index) != features.end()) return false;
    features.push_back(index);
    return true;
}

bool CComponentSharedData::addSelectedFeature(uint16_t index, const CComponent* pClient) {
    return addFeature(&Extras::selectedFeatures, index, pClient);
}

bool CComponentSharedData::addSelectingFeature(uint16_t index, const CComponent* pClient) {
    return addFeature(&Extras::selectingFeatures, index, pClient);
}

// ---- component --------------------------------------------------------------------------------

CComponent::CComponent(std::string name, uint32_t type, uint32_t flags)
    : name_(std::move(name)), shared_(new CComponentSharedData(flags, this)) {
    setType(type);
}

CComponent::CComponent(std::string name, uint32_t type, SharedDataRef shared)
    : name_(std::move(name)), shared_(std::move(shared)) {
    setType(type);
}

void CComponent::setType(uint32_t type) {
    subtype_ = static_cast<uint16_t>(type);
    kind_ = static_cast<uint8_t>(type >> 16) & 0x7;
}

CComponent::CComponent(const CComponent& src, CPropList* owner, const char* name)
    : changeCounter_(src.changeCounter()),
      attributeChangeCounter_(src.attributeChangeCounter()),
      owner_(owner),
      name_(name ? std::string(name) : src.name_),
      subtype_(src.subtype_),
      changeMethodDisabled_(src.changeMethodDisabled_),
      changeCallbackDisabled_(src.changeCallbackDisabled_),
      kind_(src.kind_) {
    if (!src.extras_) return;
    extras().userData = src.extras_->userData;
    if (src.extras_->changeCallback) configureCallback(ckOnChange, src.extras_->changeCallback);
    if (CMethod* m = src.extras_->changeMethod) {
        extras_->changeMethod = m;
        if (g_eventHooks.methodReferenced) g_eventHooks.methodReferenced(m, *this);
    }
}

CComponent::~CComponent() {
    if (slotsCounted_) --g_listsWithChangeSlots;
    if (extras_) {
        if (extras_->changeCallback && g_eventHooks.detachCallback)
            g_eventHooks.detachCallback(*extras_->changeCallback, *this);
        if (extras_->changeMethod && g_eventHooks.methodUnreferenced)
            g_eventHooks.methodUnreferenced(extras_->changeMethod, *this);
    }
    if (g_watches) CComponentWatch::componentDestroyed(this);
}

ComponentHandle CComponent::entryHandle() const {
    return owner_ ? owner_->entryHandle(entryIndex_) : kNoHandle;
}

void CComponent::notifyChange(bool valueChanged, bool attributesChanged, bool /*propagate*/,
                              bool force) {
    countChange(attributesChanged);
    if (!owner_) return;
    if (g_changeObserver) [[unlikely]]
        g_changeObserver(*this, valueChanged, attributesChanged);
    if (!notifyEnclosingLists(valueChanged, attributesChanged)) return;
    if (hasChangeCalls()) changeCalls(valueChanged, force);
}

void CComponent::settleIfList() const {
    if (shared_ && isList()) static_cast<const CPropList*>(this)->settleCounts();
}

void CComponent::setOwner(CPropList* owner) {
    if (owner != owner_ && shared_ && isList()) static_cast<CPropList*>(this)->handOverCounts();
    owner_ = owner;
}

void CComponent::updateSlotCount() {
    const bool counted =
        extras_ && (extras_->changeMethod || extras_->changeCallback) && shared_ && isList();
    if (counted == slotsCounted_) return;
    slotsCounted_ = counted;
    if (counted)
        ++g_listsWithChangeSlots;
    else
        --g_listsWithChangeSlots;
}

void CComponent::countInOwners(bool attributesChanged) {
    CPropList* o = owner_;
    o->countChange(attributesChanged);
    if (!o->owner_) return; // nothing above it
    ++o->pendingChanges_;
    if (attributesChanged) ++o->pendingAttributeChanges_;
    if (!o->queued_) o->queueForOwner();
}

bool CComponent::enclosingListsHaveCalls() const {
    // Most processes have no list with a change method or callback: then no walk up at all.
    if (g_listsWithChangeSlots == 0) return false;
    for (const CPropList* l = owner_; l; l = l->owner_)
        if (l->owner_ && l->hasChangeCalls()) return true;
    return false;
}

bool CComponent::notifyEnclosingLists(bool valueChanged, bool attributesChanged) {
    // Lists use this very notification; every enclosing list counts the change (lazily above the
    // owner, see CPropList::settleCounts).
    countInOwners(attributesChanged);
    // The lists are told without force: no calls without a value change.
    return !valueChanged || !enclosingListsHaveCalls() || enclosingChangeCalls();
}

void CComponent::notifyValueChange() {
    ++changeCounter_;
    if (!owner_) return;
    if (g_changeObserver) [[unlikely]]
        g_changeObserver(*this, true, false);
    countInOwners(false);
    if (enclosingListsHaveCalls() && !enclosingChangeCalls()) return;
    if (hasChangeCalls()) changeCalls(true, false);
}

bool CComponent::enclosingChangeCalls() {

    // Calls run outermost first, as the nested notifications would make them.
    CPropList* inlineChain[16];
    std::vector<CPropList*> longChain;
    size_t n = 0;
    for (CPropList* l = owner_; l && l->owner_; l = l->owner_) {
        if (!l->hasChangeCalls()) continue;
        if (n < std::size(inlineChain)) {
            inlineChain[n++] = l;
        } else {
            if (longChain.empty()) longChain.assign(inlineChain, inlineChain + n);
            longChain.push_back(l);
        }
    }
    if (n == 0 && longChain.empty()) return true;
    // The calls run caller code, which may delete any of these lists, or this component.
    CComponentWatch watch(this);
    if (!longChain.empty()) {
        for (auto it = longChain.rbegin(); it != longChain.rend(); ++it) watch.add(*it);
    } else {
        while (n > 0) watch.add(inlineChain[--n]);
    }
    for (size_t k = 1; k < watch.size(); ++k)
        if (const CComponent* l = watch.get(k)) const_cast<CComponent*>(l)->changeCalls(true, false);
    return watch.alive(0);
}

bool CComponent::changeCalls(bool valueChanged, bool force) {
    // The hooks run caller code with the lock left; it may change the tree, and delete this
    // component. The owner is read again for the second call for that reason.
    if (valueChanged && extras_ && extras_->changeMethod && !changeMethodDisabled_ && owner_ &&
        g_eventHooks.callChangeMethod) {
        CComponentWatch watch(this);
        g_eventHooks.callChangeMethod(*owner_, entryIndex_);
        if (!watch.alive()) return false;
    }
    if (!valueChanged && !force) return true;
    if (extras_ && extras_->changeCallback && !changeCallbackDisabled_ && owner_ &&
        g_eventHooks.fireChangeCallback) {
        CComponentWatch watch(this);
        g_eventHooks.fireChangeCallback(*this, owner_->listID());
        return watch.alive();
    }
    return true;
}

void CComponent::configureCallback(int kind, CCallback* callback) {
    if (kind != ckOnChange)
        throw EImplementationMissing(
            strPrintf("Invalid/Unsupported callback type(%d) passed to function %s", kind,
                      "qx::CComponent::configureCallback"));
    if (changeCallback() == callback) return;
    CCallback*& slot = extras().changeCallback;
    if (slot && g_eventHooks.detachCallback) g_eventHooks.detachCallback(*slot, *this);
    slot = callback;
    updateSlotCount();
    if (callback && g_eventHooks.attachCallback) g_eventHooks.attachCallback(*callback, *this);
}

bool CComponent::setChangeMethodDisabled(bool disabled) {
    const bool old = changeMethodDisabled_;
    if (old != disabled) {
        changeMethodDisabled_ = disabled;
        notifyChange(true, true, false, false);
    }
    return old;
}

bool CComponent::setChangeCallbackDisabled(bool disabled) {
    const bool old = changeCallbackDisabled_;
    changeCallbackDisabled_ = disabled;
    return old;
}

void CComponent::registerCallback(CMethod* method, int kind) {
    if (kind != ckOnChange)
        throw EImplementationMissing(
            strPrintf("Invalid callback type(%d) passed for registration. OnRead/OnWrite "
                      "callbacks should no longer be passed to this function.",
                      kind));
    if (method == CComponent::changeMethod()) return;
    CMethod*& slot = extras().changeMethod;
    if (slot && g_eventHooks.methodUnreferenced) g_eventHooks.methodUnreferenced(slot, *this);
    slot = method;
    updateSlotCount();
    if (method && g_eventHooks.methodReferenced) g_eventHooks.methodReferenced(method, *this);
    notifyChange(true, true, false, false);
}

void CComponent::dropMethodReference(const CMethod* method) {
    if (extras_ && extras_->changeMethod == method) extras_->changeMethod = nullptr;
    updateSlotCount();
}

void CComponent::setDefault(bool isDefault) {
    for (CPropList* l = owner_; l && l->isDefault_ != isDefault; l = l->owner_)
        l->isDefault_ = isDefault;
    isDefault_ = isDefault;
}

bool CComponent::setDisplayName(const std::string& text) {
    if (!shared_->setDisplayName(text, this)) return false;
    notifyChange(true, false, false, false);
    return true;
}

bool CComponent::setDocumentation(const std::string& text) {
    if (!shared_->setDocumentation(text, this)) return false;
    notifyChange(true, false, false, false);
    return true;
}

} // namespace qx
