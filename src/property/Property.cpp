#include "property/Property.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "property/Base64.h"
#include "property/PropertyCallHooks.h"
#include "property/Rounding.h"
#include "tree/ComponentHooks.h"
#include "tree/PropList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qx {

namespace {

// Every empty text of every string property: a slot never holds null.
char g_emptyText[1] = {0};

// A NaN is neither above nor below a bound.
bool isNaN(SlotKind kind, uint64_t slot) {
    return kind == SlotKind::Double && std::isnan(slotAsDouble(slot));
}

const uint64_t* requireSlots(const ValArray& a) {
    if (a.count > 0 && !a.vals) throw EInvalidInputParameter();
    return static_cast<const uint64_t*>(a.vals);
}

void requireTexts(const uint64_t* slots, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        if (!slots[i]) throw EInvalidInputParameter();
}


void refuseHugeCount(uint64_t count, const std::string& name) {
    if (count > kMaxValCount)
        throw EInvalidInputParameter(strPrintf(
            "%llu values requested for property '%s'; at most %llu values are supported",
            static_cast<unsigned long long>(count), name.c_str(),
            static_cast<unsigned long long>(kMaxValCount)));
}

} // namespace

// ---- constants dictionary -------------------------------------------------------------------

uint64_t& ConstantsDict::insert(int32_t key, uint64_t value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& e, int32_t k) { return e.first < k; });
    return entries_.insert(it, {key, value})->second;
}

bool ConstantsDict::erase(int32_t key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::unique_ptr<SharedDataPart> CPropertySharedData::Dicts::copy() const {
    auto d = std::make_unique<Dicts>();
    if (translations) d->translations = std::make_unique<TranslationDict>(*translations);
    if (constants) d->constants = std::make_unique<ConstantsDict>(*constants);
    return d;
}

bool CPropertySharedData::setLimit(uint64_t value, int32_t key, const CProperty& caller) {
    if (client() != &caller) throw ENoWriteRights(caller.name());
    const uint32_t type = caller.valueType();
    const SlotKind kind = slotKind(type);
    const bool byteCount = limitIsByteCount(type, key);
    if (kind == SlotKind::Text) {
        if (!byteCount) throw EInvalidValueType(caller.name());
    } else if (!isNumericType(type)) {
        throw EInvalidValueType(caller.name());
    } else if (key == kLimitInc && slotToDouble(kind, value) == 0.0) {
        throw EInvalidValue(rawMessage, strPrintf("Invalid step width (%s) for property %s",
                                                  valToString(type, value).c_str(), caller.name().c_str()));
    }
    value = normaliseSlot(kind, value);
    std::unique_ptr<ConstantsDict>& constants = dicts().constants;
    if (!constants) constants = std::make_unique<ConstantsDict>();
    if (const uint64_t* stored = constants->find(key)) {
        uint64_t& slot = const_cast<uint64_t&>(*stored);
        if (byteCount) {
            if (low32(slot) == low32(value)) return false;
            slot = (slot & ~uint64_t{0xFFFFFFFF}) | (value & 0xFFFFFFFF);
        } else {
            if (sameSlot(kind, slot, value)) return false;
            slot = value;
        }
    } else {
        constants->insert(key, value);
    }
    countChange();
    return true;
}

bool CPropertySharedData::removeLimit(int32_t key, const CProperty& caller) {
    if (!constants()) return false;
    if (client() != &caller) throw ENoWriteRights(caller.name());
    if (!dicts().constants->erase(key)) return false;
    countChange();
    return true;
}

int CPropertySharedData::findTranslationByName(const char* text) const {
    const TranslationDict* dict = translations();
    if (!dict) return -1;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < dict->size(); ++i) {
        const std::string& name = (*dict)[i].name;
        if (name.size() == n && std::memcmp(name.data(), text, n) == 0) return static_cast<int>(i);
    }
    return -1;
}

int CPropertySharedData::findTranslationByValue(uint64_t value, uint32_t valueType) const {
    const TranslationDict* dict = translations();
    if (!dict) return -1;
    if (!isValueType(valueType)) throw EInvalidValueType(client() ? client()->name() : "");
    const SlotKind kind = slotKind(valueType);
    for (size_t i = 0; i < dict->size(); ++i)
        if (sameSlot(kind, (*dict)[i].value, value)) return static_cast<int>(i);
    return -1;
}

bool CPropertySharedData::removeTranslationEntry(const std::string& name, const CProperty& caller) {
    const int i = findTranslationByName(name.c_str());
    if (i < 0) return false;
    if (client() != &caller) throw ENoWriteRights(caller.name());
    TranslationDict& dict = *dicts().translations;
    dict.erase(dict.begin() + i);
    countChange();
    return true;
}

bool CPropertySharedData::removeTranslationTable(const CProperty& caller) {
    if (!translations()) return false;
    if (client() != &caller) throw ENoWriteRights(caller.name());
    dicts().translations.reset();
    countChange();
    return true;
}

// ---- construction -----------------------------------------------------------------------------

std::unique_ptr<CProperty> CProperty::create(uint32_t valueType, const std::string& name,
                                             uint64_t count, uint32_t flags, const char* format) {
    if ((flags & cfAllowValueCombinations) && !valueTypeRow(valueType).combinable)
        throw EInvalidValueType(name);
    // Larger codes would carry the list or method bits into the component type.
    if (valueType >= 0x10000) throw EInvalidValueType(name);
    refuseHugeCount(count, name);
    auto makeShared = [&](void* place) {
        return new (place) CPropertySharedData(flags);
    };
    if (slotKind(valueType) == SlotKind::Text)
        return makeInBlock<CPropertyS>(makeShared, [&](void* place, SharedDataRef shared) {
            return new (place) CPropertyS(name, std::move(shared), count, format);
        });
    return makeInBlock<CPropertySimpleData>(makeShared, [&](void* place, SharedDataRef shared) {
        return new (place) CPropertySimpleData(name, std::move(shared), valueType, count, format);
    });
}

namespace {

// Where the property lies behind its shared data in their common allocation.
template <class P>
constexpr size_t propertyOffset() {
    return (sizeof(CPropertySharedData) + alignof(P) - 1) / alignof(P) * alignof(P);
}

// The release of in-block shared data: the property before it in the allocation is gone.
void releaseInBlock(CComponentSharedData* shared) noexcept {
    auto* sd = static_cast<CPropertySharedData*>(shared);
    sd->~CPropertySharedData();
    ::operator delete(static_cast<void*>(sd));
}

} // namespace

template <class P, class MakeShared, class Construct>
std::unique_ptr<CProperty> CProperty::makeInBlock(MakeShared makeShared, Construct construct) {
    static_assert(alignof(P) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                  alignof(CPropertySharedData) <= alignof(P));
    // Set here: no in-block shared data exists before the first one made here.
    setInBlockRelease(&releaseInBlock);
    void* block = ::operator new(propertyOffset<P>() + sizeof(P));
    CPropertySharedData* sd;
    try {
        sd = makeShared(block);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
    sd->markInBlock();
    static_assert(propertyOffset<P>() == CComponentSharedData::kClientOffset &&
                  sizeof(CPropertySharedData) == sizeof(CComponentSharedData));
    // Held until the property holds its own reference: a failing constructor leaves this one
    // the last, and its release frees the allocation.
    SharedDataRef ref(sd);
    P* p = construct(static_cast<char*>(block) + propertyOffset<P>(), ref);
    static_cast<CProperty*>(p)->inBlock_ = true;
    return std::unique_ptr<CProperty>(p);
}

void CProperty::operator delete(CProperty* p, std::destroying_delete_t) {
    if (!p->inBlock_) {
        p->~CProperty();
        ::operator delete(static_cast<void*>(p));
        return;
    }
    // The allocation began with this shared data; it goes with the last reference to it, which
    // must outlast the destructor.
    const SharedDataRef own = p->sharedRef();
    p->~CProperty();
    own->clientDestroyed();
}

template <class P>
std::unique_ptr<CComponent> CProperty::cloneAs(CPropList* newOwner, const char* name,
                                               bool share) const {
    const P& src = static_cast<const P&>(*this);
    if (share) return std::unique_ptr<CComponent>(new P(src, newOwner, name, sharedRef()));
    return makeInBlock<P>(
        [&](void* place) { return new (place) CPropertySharedData(src.propShared()); },
        [&](void* place, SharedDataRef shared) {
            return new (place) P(src, newOwner, name, std::move(shared));
        });
}

CProperty::CProperty(const std::string& name, SharedDataRef shared, uint32_t type, uint64_t count,
                     const char* format)
    : CComponent(name, kTypeProperty + type, std::move(shared)), slot_(slotKind(type)) {
    if (format && *format && format != defaultFormatString(type)) extras().format = format;
    formatArg_ = checkFormat(formatString().c_str(), type);
    if (formatArg_ == FormatArg::Invalid)
        throw EInvalidInputParameter("Invalid format string '" + formatString() + "' for property '" +
                                     name + "'");
    count_ = static_cast<uint32_t>(count ? count : 1); // refuseHugeCount ran before
    defaultValCount_ = count_;
    if (CComponent::shared().flags() & cfFixedSize) setMaxValCount(count_);
    allocateVals();
}

void CProperty::allocateVals() {
    if (count_ == 1) store_.one = 0;
    else store_.many = new uint64_t[count_];
}

CProperty::CProperty(const CProperty& src, CPropList* newOwner, const char* name,
                     SharedDataRef shared)
    : CComponent(src, newOwner, name),
      slot_(src.slot_),
      formatArg_(src.formatArg_),
      count_(src.count_),
      defaultValCount_(src.count_) {
    setSharedData(std::move(shared));
    allocateVals();
    const ComponentExtras* from = src.extrasIfAny();
    if (!from) return;
    try {
        extras().format = from->format;
        extras().maxValCount = from->maxValCount;
        // A copy hears the same callbacks and asks the same validation method as its source.
        setAccessSlot(ckOnRead, from->readCallback);
        setAccessSlot(ckOnWrite, from->writeCallback);
        if (from->validationMethod && componentEventHooks().methodReferenced)
            componentEventHooks().methodReferenced(from->validationMethod, *this);
        extras().validationMethod = from->validationMethod;
    } catch (...) {
        // No destructor runs for a constructor that throws (out of memory): nothing may keep
        // this copy, and its value array goes here.
        setAccessSlot(ckOnRead, nullptr);
        setAccessSlot(ckOnWrite, nullptr);
        if (count_ != 1) delete[] store_.many;
        throw;
    }
}

CProperty::~CProperty() {
    setAccessSlot(ckOnRead, nullptr);
    setAccessSlot(ckOnWrite, nullptr);
    if (CMethod* m = validationMethod(); m && componentEventHooks().methodUnreferenced)
        componentEventHooks().methodUnreferenced(m, *this);
    if (count_ != 1) delete[] store_.many;
}

void CProperty::setAccessSlot(int kind, CCallback* callback) {
    if (!callback && !extrasIfAny()) return;
    CCallback*& slot = kind == ckOnRead ? extras().readCallback : extras().writeCallback;
    if (slot == callback) return;
    const ComponentEventHooks& hooks = componentEventHooks();
    if (slot && hooks.detachCallback) hooks.detachCallback(*slot, *this);
    slot = callback;
    if (callback && hooks.attachCallback) hooks.attachCallback(*callback, *this);
}

void CProperty::configureCallback(int kind, CCallback* callback) {
    if (kind == ckOnRead || kind == ckOnWrite) setAccessSlot(kind, callback);
    else CComponent::configureCallback(kind, callback);
}

void CProperty::registerCallback(CMethod* method, int kind) {
    if (kind != 2) {
        CComponent::registerCallback(method, kind);
        return;
    }
    if (method == validationMethod()) return;
    const ComponentEventHooks& hooks = componentEventHooks();
    CMethod*& slot = extras().validationMethod;
    if (slot && hooks.methodUnreferenced) hooks.methodUnreferenced(slot, *this);
    slot = method;
    if (method && hooks.methodReferenced) hooks.methodReferenced(method, *this);
    notifyChange(false, true, true, false);
}

void CProperty::dropMethodReference(const CMethod* method) {
    if (extrasIfAny() && extras().validationMethod == method) extras().validationMethod = nullptr;
    CComponent::dropMethodReference(method);
}

namespace {

uint32_t paramTypeOf(uint32_t valueType) {
    return isValueType(valueType) ? valueTypeRow(valueType).paramType : valueType;
}

} // namespace

void CProperty::runValidation(const ValArray& source) {
    CCallback* const writeCallback = this->writeCallback();
    CMethod* const validationMethod = this->validationMethod();
    if (!writeCallback && !validationMethod) return;
    const PropertyCallHooks& hooks = propertyCallHooks();
    const uint64_t* src = requireSlots(source);
    std::vector<TypedValue> records(source.count);
    for (uint64_t i = 0; i < source.count; ++i) {
        records[i].type = paramTypeOf(source.type);
        records[i].value.u64 = src[i];
    }
    const std::string ownName = name();
    const ComponentHandle h = handle();
    int64_t result = 0;
    {
        // The caller's function may delete this property; nothing of it is read afterwards
        // unless the watch says it is still there.
        CComponentWatch watch(this);
        if (writeCallback) {
            if (hooks.executeAccess) result = hooks.executeAccess(*writeCallback, h, records.data(), records.size());
        } else if (hooks.invokeMethod) {
            result = hooks.invokeMethod(*validationMethod, h, records.data(), records.size());
        }
        if (!watch.alive())
            throw EComponentIDInvalid("'" + ownName + "' was removed while its new values were validated");
    }
    if (static_cast<int32_t>(result) != 0) throw EValidationFailed(ownName, h);
}

CPropertySimpleData::CPropertySimpleData(const std::string& name, SharedDataRef shared,
                                         uint32_t type, uint64_t count, const char* format)
    : CProperty(name, std::move(shared), type, count, format) {
    clearVals();
}

CPropertySimpleData::CPropertySimpleData(const CPropertySimpleData& src, CPropList* newOwner,
                                         const char* name, SharedDataRef shared)
    : CProperty(src, newOwner, name, std::move(shared)) {
    std::memcpy(vals(), src.vals(), valCount() * sizeof(uint64_t));
}

std::unique_ptr<CComponent> CPropertySimpleData::clone(CPropList* newOwner, const char* name,
                                                       bool shareSharedData) const {
    return cloneAs<CPropertySimpleData>(newOwner, name, shareSharedData);
}

CPropertyS::CPropertyS(const CPropertyS& src, CPropList* newOwner, const char* name,
                       SharedDataRef shared)
    : CProperty(src, newOwner, name, std::move(shared)) {
    for (uint64_t i = 0; i < valCount(); ++i) vals()[i] = reinterpret_cast<uintptr_t>(g_emptyText);
    writeVals(src.vals(), valCount(), 0);
    // Binary data not yet read back as text lives only in the cache: the copy must take it.
    if (src.binary_) binary_ = std::make_unique<BinaryCache>(*src.binary_);
}

std::unique_ptr<CComponent> CPropertyS::clone(CPropList* newOwner, const char* name,
                                              bool shareSharedData) const {
    return cloneAs<CPropertyS>(newOwner, name, shareSharedData);
}

CPropertyS::CPropertyS(const std::string& name, SharedDataRef shared, uint64_t count,
                       const char* format)
    : CProperty(name, std::move(shared), vtString, count, format) {
    for (uint64_t i = 0; i < valCount(); ++i) vals()[i] = 0;
    clearVals();
}

ComponentHandle CProperty::handle() const {
    const CPropList* o = owner();
    return o ? o->entryHandle(entryIndex()) : kNoHandle;
}

// ---- storage of the two classes ---------------------------------------------------------------

void CPropertySimpleData::writeVals(const uint64_t* src, uint64_t count, uint64_t index) {
    if (count == 0) return; // a text without values parses to no buffer at all
    if (slotKind(valueType()) == SlotKind::Int32) {
        for (uint64_t i = 0; i < count; ++i) vals()[index + i] = normaliseInt32Slot(src[i]);
    } else if (src != vals() + index) {
        std::memmove(vals() + index, src, count * sizeof(uint64_t));
    }
}

void CPropertySimpleData::clearVals() { std::fill(vals(), vals() + valCount(), uint64_t{0}); }

void CPropertySimpleData::fillNewVals(uint64_t newCount, uint64_t keptCount) {
    const TranslationDict* dict = propShared().translations();
    const uint64_t fill = dict && !dict->empty() ? dict->front().value : 0;
    std::fill(vals() + keptCount, vals() + newCount, fill);
}

void CPropertySimpleData::removeValAt(uint64_t index) {
    std::memmove(vals() + index, vals() + index + 1, (valCount() - index - 1) * sizeof(uint64_t));
}


char* CPropertyS::copyText(const char* text) {
    if (!*text) return g_emptyText;
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

void CPropertyS::freeText(uint64_t slot) {
    char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(slot));
    if (text && text != g_emptyText) delete[] text;
}

CPropertyS::~CPropertyS() {
    for (uint64_t i = 0; i < valCount(); ++i) freeText(vals()[i]);
}

void CPropertyS::writeVals(const uint64_t* src, uint64_t count, uint64_t index) {
    // Copy first: a source text may be one of our own.
    std::vector<char*> copies(count);
    uint64_t made = 0;
    try {
        for (; made < count; ++made) copies[made] = copyText(reinterpret_cast<const char*>(src[made]));
    } catch (...) {
        for (uint64_t i = 0; i < made; ++i) freeText(reinterpret_cast<uintptr_t>(copies[i]));
        throw;
    }
    for (uint64_t i = 0; i < count; ++i) {
        freeText(vals()[index + i]);
        vals()[index + i] = reinterpret_cast<uintptr_t>(copies[i]);
    }
}

void CPropertyS::clearVals() {
    for (uint64_t i = 0; i < valCount(); ++i) {
        freeText(vals()[i]);
        vals()[i] = reinterpret_cast<uintptr_t>(g_emptyText);
    }
}

void CPropertyS::prepareResize(uint64_t newCount) {
    for (uint64_t i = newCount; i < valCount(); ++i) {
        freeText(vals()[i]);
        vals()[i] = reinterpret_cast<uintptr_t>(g_emptyText);
    }
    if (binary_) binary_->forms.erase(binary_->forms.lower_bound(newCount), binary_->forms.end());
}

void CPropertyS::fillNewVals(uint64_t newCount, uint64_t keptCount) {
    for (uint64_t i = keptCount; i < newCount; ++i) vals()[i] = reinterpret_cast<uintptr_t>(g_emptyText);
}

void CPropertyS::removeValAt(uint64_t index) {
    freeText(vals()[index]);
    std::memmove(vals() + index, vals() + index + 1, (valCount() - index - 1) * sizeof(uint64_t));
    vals()[valCount() - 1] = reinterpret_cast<uintptr_t>(g_emptyText);
    if (!binary_) return;
    // Later binary forms and stale marks move down with their texts.
    std::map<uint64_t, std::vector<uint8_t>> forms;
    for (auto& [i, bytes] : binary_->forms)
        if (i != index) forms.emplace(i > index ? i - 1 : i, std::move(bytes));
    std::set<uint64_t> stale;
    for (uint64_t i : binary_->stale)
        if (i != index) stale.insert(i > index ? i - 1 : i);
    binary_->forms.swap(forms);
    binary_->stale.swap(stale);
}

CPropertyS::BinaryCache& CPropertyS::cache() {
    if (!binary_) binary_ = std::make_unique<BinaryCache>();
    return *binary_;
}

void CPropertyS::releaseValCache(uint64_t index, uint64_t count) {
    if (!binary_) return;
    auto& forms = binary_->forms;
    forms.erase(forms.lower_bound(index), forms.lower_bound(index + count));
}

bool CPropertyS::sameValCache(const CProperty& other, uint64_t count) const {
    // Only forms newer than their texts differ from what the texts say.
    const auto& o = static_cast<const CPropertyS&>(other);
    auto newer = [count](const CPropertyS& p) {
        std::map<uint64_t, const std::vector<uint8_t>*> out;
        if (p.binary_)
            for (uint64_t i : p.binary_->stale) {
                if (i >= count) break;
                auto form = p.binary_->forms.find(i);
                if (form != p.binary_->forms.end()) out.emplace(i, &form->second);
            }
        return out;
    };
    const auto mine = newer(*this), theirs = newer(o);
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; });
}

void CPropertyS::copyValCache(const CProperty& other, uint64_t count) {
    const auto& o = static_cast<const CPropertyS&>(other);
    if (!binary_ && !o.binary_) return;
    BinaryCache& c = cache();
    c.forms.erase(c.forms.begin(), c.forms.lower_bound(count));
    c.stale.erase(c.stale.begin(), c.stale.lower_bound(count));
    if (!o.binary_) return;
    c.forms.insert(o.binary_->forms.begin(), o.binary_->forms.lower_bound(count));
    c.stale.insert(o.binary_->stale.begin(), o.binary_->stale.lower_bound(count));
}

void CPropertyS::readVals(uint64_t index, uint64_t count, bool onlyIfNotValid) {
    runReadCallback(index, count, onlyIfNotValid);
    if (!(shared().flags() & cfContainsBinaryData) || !binary_) return;
    for (uint64_t t = index; t < index + count && t < valCount(); ++t) {
        auto form = binary_->forms.find(t);
        if (form == binary_->forms.end() || !binary_->stale.count(t)) continue;
        const std::string text = base64Encode(form->second.data(), form->second.size());
        freeText(vals()[t]);
        vals()[t] = reinterpret_cast<uintptr_t>(copyText(text.c_str()));
        binary_->stale.erase(t);
    }
    markValid();
}

const std::vector<uint8_t>& CPropertyS::binaryForm(int32_t index) {
    if (index < 0) throw EValIDOutOfBounds(name(), index, 1); // limits carry no binary data
    if (binary_) {
        auto form = binary_->forms.find(static_cast<uint64_t>(index));
        if (form != binary_->forms.end()) {
            runReadCallback(static_cast<uint64_t>(index), 1, false);
            // The callback may have written the value and so dropped its binary form.
            form = binary_->forms.find(static_cast<uint64_t>(index));
            if (form != binary_->forms.end()) return form->second;
        }
    }
    uint64_t slot = 0;
    ValArray one{vtString, 0, 1, &slot};
    getVal(one, index);
    const char* text = reinterpret_cast<const char*>(slot);
    return cache().forms[static_cast<uint64_t>(index)] = base64Decode(text, std::strlen(text));
}

uint64_t CPropertyS::getBinaryDataBufferSize(int32_t index) { return binaryForm(index).size(); }

void CPropertyS::getBinaryData(void* buffer, uint64_t size, int32_t index) {
    if (!buffer) throw EInvalidInputParameter();
    const std::vector<uint8_t>& bytes = binaryForm(index);
    if (bytes.empty())
        throw ESizeMismatch(strPrintf("Value %d of property '%s' does not seem to contain binary "
                                      "data. The value buffer is too small. Have %d bytes, need at "
                                      "least 4 bytes.",
                                      index, name().c_str(), 0));
    if (bytes.size() > size) throw EInputBufferTooSmall::forComponent(name());
    std::memcpy(buffer, bytes.data(), bytes.size());
}

void CPropertyS::setBinaryData(uint32_t override, const ValArray& source, const TypedValue* sizes,
                               uint64_t count, int32_t index) {
    if (source.type != vtString) throw EInvalidValueType(name());
    if (source.count == 0 || !sizes || count != source.count || index < 0 || !source.vals)
        throw EInvalidInputParameter();
    const auto* blocks = static_cast<const uint64_t*>(source.vals);
    for (uint64_t i = 0; i < count; ++i)
        if (!blocks[i]) throw EInvalidInputParameter();
    if (const uint64_t* limit = propShared().limit(kLimitMaxBinaryBufferSize)) {
        const uint32_t allowed = static_cast<uint32_t>(*limit);
        for (uint64_t i = 0; i < count; ++i)
            if (sizes[i].value.u > allowed)
                throw EValTooLarge(strPrintf("The value at index %u for property '%s' contains too "
                                             "much data. Allowed: %u bytes, got: %u bytes",
                                             static_cast<unsigned>(i), name().c_str(), allowed,
                                             sizes[i].value.u),
                                   handle());
    }
    // Growing may be refused (fixed size): do it before anything is cached.
    const uint64_t at = static_cast<uint64_t>(index);
    const bool grow = at + count > valCount();
    if (grow) {
        // The resize notifies: caller code may delete this property or resize it again.
        CComponentWatch watch(this);
        resizeValArray(at + count, override);
        if (!watch.alive()) return;
        if (at + count > valCount()) throw EValIDOutOfBounds(name(), index, count, handle());
    }
    bool changed = false;
    BinaryCache& c = cache();
    for (uint64_t i = 0; i < count; ++i) {
        const auto* data = reinterpret_cast<const uint8_t*>(blocks[i]);
        std::vector<uint8_t> block(data, data + sizes[i].value.u);
        auto form = c.forms.find(at + i);
        if (form != c.forms.end() && form->second == block) continue;
        c.forms[at + i] = std::move(block);
        c.stale.insert(at + i);
        changed = true;
    }
    if (grow || changed) {
        markValid();
        notifyValue();
    }
}

void CPropertyS::setBinarySizeMax(uint32_t maximum, uint32_t override) {
    if (!(shared().flags() & cfContainsBinaryData)) throw EUnsupportedOperation(name());
    const bool changed = propShared().setLimit(maximum, kLimitMaxBinaryBufferSize, *this);
    for (uint64_t i = 0; i < valCount(); ++i) {
        const int32_t index = static_cast<int32_t>(i);
        const uint64_t n = getBinaryDataBufferSize(index);
        if (n <= maximum) continue;
        const std::vector<uint8_t> bytes = binaryForm(index);
        uint64_t block = reinterpret_cast<uintptr_t>(bytes.data());
        const ValArray one{vtString, 0, 1, &block};
        TypedValue size{};
        size.type = ptUInt;
        size.value.u = maximum;
        setBinaryData(override, one, &size, 1, index);
        writeWarning("%s(%s): WARNING!!! Reducing binary value %d from %d to %d as a new size limit "
                     "has been defined.\n",
                     "qx::CPropertyS::setBinarySizeMax", name().c_str(), index,
                     static_cast<int>(n), static_cast<int>(maximum));
    }
    if (changed) notifyChange(true, false, true, false);
}

void CPropertyS::setValConverted(uint32_t override, const ValArray& source, int32_t index) {
    const uint64_t* src = requireSlots(source);
    std::vector<std::string> texts(source.count);
    std::vector<uint64_t> slots(source.count);
    for (uint64_t i = 0; i < source.count; ++i) {
        texts[i] = valToString(source.type, src[i]);
        slots[i] = reinterpret_cast<uintptr_t>(texts[i].c_str());
    }
    compareAndStore(override, slots.data(), slots.size(), static_cast<uint64_t>(index));
}

bool CPropertyS::validateValConverted(const ValArray& source) {
    requireSlots(source);
    return true;
}

void CProperty::setValConverted(uint32_t, const ValArray&, int32_t) { throw EInvalidValueType(name()); }

bool CProperty::validateValConverted(const ValArray&) { throw EInvalidValueType(name()); }

void CProperty::readVals(uint64_t index, uint64_t count, bool onlyIfNotValid) {
    runReadCallback(index, count, onlyIfNotValid);
}

void CProperty::runReadCallback(uint64_t index, uint64_t count, bool onlyIfNotValid) {
    CCallback* const readCallback = this->readCallback();
    if ((onlyIfNotValid && valid_) || !readCallback) return;
    const PropertyCallHooks& hooks = propertyCallHooks();
    if (!hooks.executeAccess) return;
    std::vector<TypedValue> records(count);
    for (uint64_t i = 0; i < count && index + i < count_; ++i) {
        records[i].type = paramTypeOf(valueType());
        records[i].value.u64 = vals()[index + i];
    }
    const std::string ownName = name();
    {
        CComponentWatch watch(this);
        hooks.executeAccess(*readCallback, handle(), records.data(), records.size());
        if (!watch.alive())
            throw EComponentIDInvalid("'" + ownName + "' was removed by its read callback");
    }
    // The callback may have removed values: the read that follows must stay inside them.
    if (count > count_ || index > count_ - count)
        throw EValIDOutOfBounds(ownName, static_cast<int>(index), count, handle());
    valid_ = true;
}

uint64_t CProperty::getBinaryDataBufferSize(int32_t) { throw EInvalidValueType(name()); }
void CProperty::getBinaryData(void*, uint64_t, int32_t) { throw EInvalidValueType(name()); }
void CProperty::setBinaryData(uint32_t, const ValArray&, const TypedValue*, uint64_t, int32_t) {
    throw EInvalidValueType(name());
}
void CProperty::setBinarySizeMax(uint32_t, uint32_t) { throw EUnsupportedOperation(name()); }

// ---- reading ------------------------------------------------------------------------------------

void CProperty::getVal(ValArray& target, int32_t index) {
    if (target.type != valueType()) {
        if (valueType() == vtInt64 && target.type == vtInt) {
            writeWarning("%s: Reading %s(64 bit integer) into a 32 bit storage location. This "
                         "should be avoided as it might result in a loss of data.\n",
                         "qx::CProperty::getVal", name().c_str());
        } else if (!(valueType() == vtInt && target.type == vtInt64)) {
            throw EInvalidValueType(name());
        }
    }
    if (target.count > 0 && !target.vals) throw EInvalidInputParameter();
    auto* out = static_cast<uint64_t*>(target.vals);
    if (index >= 0) {
        const uint64_t i = static_cast<uint64_t>(index);
        if (target.count > count_ || i > count_ - target.count)
            throw EValIDOutOfBounds(name(), index, target.count);
        readVals(i, target.count, false);
        if (target.count == 1)
            out[0] = vals()[i];
        else if (target.count > 1) // a read of no values may come without a buffer
            std::memcpy(out, vals() + i, target.count * sizeof(uint64_t));
        return;
    }
    const uint64_t* limit = propShared().limit(index);
    if (!limit || target.count == 0) throw EValIDOutOfBounds(name(), index, target.count);
    out[0] = *limit;
}

int32_t CProperty::valCmp(uint32_t type, const uint64_t* vals, uint64_t count, uint64_t index) const {
    if (vals == this->vals()) return 0;
    if (type != valueType() || count > count_ || index > count_ - count) return -1;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t c = compareSlots(slot_, vals[i], this->vals()[index + i]);
        if (c == kInvalidTypeCompare) {
            writeError("%s(%s): ERROR!!! Invalid data type: %d!\n", "qx::CProperty::valCmp",
                       name().c_str(), static_cast<int>(valueType()));
            return c;
        }
        if (c != 0) return c;
    }
    return 0;
}

// ---- writing ------------------------------------------------------------------------------------

void CProperty::parseText(const char* text, std::vector<uint64_t>& out) const {
    // A text in the form of the property's own format is the one value printed into it: so every
    // text the library writes reads back as the value it shows, whatever the format's literal
    // text holds. Every other text is scanned for numbers.
    const char* format = formatString().c_str();
    uint64_t slot;
    if (readOwnForm(text, format, valueType(), slot)) {
        out.push_back(slot);
        return;
    }
    parseVals(text, valueType(), hexConversion(format), out);
}

std::vector<uint64_t> CProperty::parseTexts(const ValArray& source) const {
    const uint64_t* src = requireSlots(source);
    requireTexts(src, source.count);
    std::vector<uint64_t> vals;
    for (uint64_t i = 0; i < source.count; ++i) parseText(reinterpret_cast<const char*>(src[i]), vals);
    return vals;
}

void CProperty::setVal(uint32_t override, const ValArray& source, int32_t index) {
    if (index < 0) {
        setLimitVal(override, source, index);
        return;
    }
    runValidation(source);
    const uint64_t* src = requireSlots(source);
    const uint64_t at = static_cast<uint64_t>(index);
    if (propShared().translations()) {
        // Values must be entries (or combinations of their bits); no rounding, no range check.
        if (source.type == valueType()) {
            for (uint64_t i = 0; i < source.count; ++i)
                if (!isMember(src[i])) throw EInvalidValue(name(), valToString(valueType(), src[i]));
            compareAndStore(override, src, source.count, at);
        } else if (convertsText(source)) {
            const std::vector<uint64_t> vals = translateNames(source);
            compareAndStore(override, vals.data(), vals.size(), at);
        } else {
            throw EInvalidValueType(name());
        }
        return;
    }
    if (source.type == valueType()) {
        if (slot_ == SlotKind::Text) requireTexts(src, source.count);
        roundedWrite(override, src, source.count, at);
    } else if (convertsText(source)) {
        const std::vector<uint64_t> vals = parseTexts(source);
        roundedWrite(override, vals.data(), vals.size(), at);
    } else {
        setValConverted(override, source, index);
    }
}

uint64_t CProperty::roundSlot(uint64_t slot) const {
    const CPropertySharedData& sd = propShared();
    const uint64_t* inc = sd.limit(kLimitInc);
    if (!inc) return slot;
    const uint64_t* mn = sd.limit(kLimitMin);
    const uint64_t* mx = sd.limit(kLimitMax);
    const char* fn = "qx::CPropertySharedData::roundToStepSize";
    const std::string& client = sd.client() ? sd.client()->name() : name();
    switch (slot_) {
    case SlotKind::Int32: {
        const int32_t v = low32(slot), s = low32(*inc);
        const auto r = roundToStep(v, s, mn ? std::optional<int32_t>(low32(*mn)) : std::nullopt,
                                   mx ? std::optional<int32_t>(low32(*mx)) : std::nullopt);
        if (!r.offGrid) return slot;
        writeWarning("%s(%s): WARNING!!! Rounding %d to %d(step width: %d).\n", fn, client.c_str(),
                     v, r.value, s);
        return normaliseInt32Slot(static_cast<uint32_t>(r.value));
    }
    case SlotKind::Int64: {
        const auto v = static_cast<int64_t>(slot), s = static_cast<int64_t>(*inc);
        const auto r = roundToStep(v, s,
                                   mn ? std::optional<int64_t>(static_cast<int64_t>(*mn)) : std::nullopt,
                                   mx ? std::optional<int64_t>(static_cast<int64_t>(*mx)) : std::nullopt);
        if (!r.offGrid) return slot;
        writeWarning("%s(%s): WARNING!!! Rounding %lld to %lld(step width:%lld).\n", fn,
                     client.c_str(), static_cast<long long>(v), static_cast<long long>(r.value),
                     static_cast<long long>(s));
        return static_cast<uint64_t>(r.value);
    }
    case SlotKind::Double: {
        const double v = slotAsDouble(slot), s = slotAsDouble(*inc);
        const auto r = roundToStep(v, s, mn ? std::optional<double>(slotAsDouble(*mn)) : std::nullopt,
                                   mx ? std::optional<double>(slotAsDouble(*mx)) : std::nullopt);
        if (!r.offGrid) return slot;
        if (std::fabs(v - r.value) > s / 100)
            writeWarning("%s(%s): WARNING!!! Rounding %.8f to %.8f(step width: %.8f).\n", fn,
                         client.c_str(), v, r.value, s);
        return doubleAsSlot(r.value);
    }
    case SlotKind::None:
    case SlotKind::Address:
    case SlotKind::Text:
        break;
    }
    return slot;
}

std::optional<CProperty::LimitBreach> CProperty::findLimitBreach(const uint64_t* vals,
                                                                 uint64_t count) const {
    const CPropertySharedData& sd = propShared();
    if (!isNumericType(valueType()) || !sd.constants() || sd.constants()->empty()) return std::nullopt;
    if (const uint64_t* mx = sd.limit(kLimitMax))
        for (uint64_t i = 0; i < count; ++i)
            if (compareSlots(slot_, vals[i], *mx) > 0 && !isNaN(slot_, vals[i]))
                return LimitBreach{true, i, vals[i], *mx};
    if (const uint64_t* mn = sd.limit(kLimitMin))
        for (uint64_t i = 0; i < count; ++i)
            if (compareSlots(slot_, vals[i], *mn) < 0 && !isNaN(slot_, vals[i]))
                return LimitBreach{false, i, vals[i], *mn};
    return std::nullopt;
}

namespace {

// The text of a value outside the limits, printed through out: one wording, whether it becomes
// an exception's message or goes straight into a log line. Integers are put in piece by piece
// (as %u, %d and %lld would print them); doubles through printf's %f.
template <class Out>
void printLimitText(Out& out, SlotKind kind, const CProperty::LimitBreach& b, const std::string& name) {
    const char* what = b.large ? " is higher than the max. value(" : " is smaller than the min. value(";
    out.append("The assigned value at index ");
    out.appendDecimal(static_cast<unsigned>(b.index));
    switch (kind) {
    case SlotKind::Double:
        out.printf("(%f)%s%f", slotAsDouble(b.value), what, slotAsDouble(b.bound));
        break;
    case SlotKind::Int32:
    case SlotKind::Int64:
    case SlotKind::None:
    case SlotKind::Address:
    case SlotKind::Text: {
        const bool narrow = kind == SlotKind::Int32;
        out.append("(");
        out.appendDecimal(narrow ? low32(b.value) : static_cast<long long>(b.value));
        out.append(")");
        out.append(what);
        out.appendDecimal(narrow ? low32(b.bound) : static_cast<long long>(b.bound));
        break;
    }
    }
    out.append(") for property ");
    out.append(name);
}

struct TextOut {
    std::string text;
    void append(const char* piece) { text += piece; }
    void append(const std::string& piece) { text += piece; }
    void appendDecimal(long long value) { text += std::to_string(value); }
    void printf(const char* format, ...) QX_PRINTF_FORMAT(2, 3) {
        va_list args;
        va_start(args, format);
        text += strVPrintf(format, args);
        va_end(args);
    }
};

} // namespace

std::string CProperty::limitText(const LimitBreach& b) const {
    TextOut out;
    printLimitText(out, slot_, b, name());
    return out.text;
}

void CProperty::printLimitRefusal(LogRecord& line, const LimitBreach& b) const {
    line.append(EProperty::kPrefix);
    printLimitText(line, slot_, b, name());
}

void CProperty::checkLimits(const uint64_t* vals, uint64_t count) const {
    const std::optional<LimitBreach> b = findLimitBreach(vals, count);
    if (!b) return;
    if (b->large) throw EValTooLarge(limitText(*b), handle());
    throw EValTooSmall(limitText(*b), handle());
}

CProperty::SingleWrite CProperty::setSingleWithLimits(uint64_t v, uint64_t index, LimitBreach& breach) {
    // The steps of roundedWrite for one value, with the refusal handed back instead of thrown.
    if (propShared().limit(kLimitInc)) v = roundSlot(v);
    if (const std::optional<LimitBreach> b = findLimitBreach(&v, 1)) {
        breach = *b;
        return SingleWrite::Refused;
    }
    storeSingle(v, index);
    return SingleWrite::Done;
}

void CProperty::roundedWrite(uint32_t override, const uint64_t* vals, uint64_t count, uint64_t index) {
    const CPropertySharedData& sd = propShared();
    if (!sd.constants() || sd.constants()->empty()) {
        compareAndStore(override, vals, count, index);
    } else if (!sd.limit(kLimitInc) || !isNumericType(valueType())) {
        checkLimits(vals, count);
        compareAndStore(override, vals, count, index);
    } else {
        if (count == 1) { // the common write needs no copy on the heap
            const uint64_t rounded = roundSlot(vals[0]);
            checkLimits(&rounded, 1);
            compareAndStore(override, &rounded, 1, index);
            return;
        }
        std::vector<uint64_t> rounded(vals, vals + count);
        for (uint64_t& v : rounded) v = roundSlot(v);
        checkLimits(rounded.data(), count);
        compareAndStore(override, rounded.data(), count, index);
    }
}

void CProperty::compareAndStore(uint32_t override, const uint64_t* vals, uint64_t count,
                                uint64_t index) {
    // One value of a simple type inside the array: the common write, without the general loop,
    // the cache release or the virtual store.
    if (count == 1 && index < count_ && hasSimpleSlots()) [[likely]] {
        storeSingle(vals[0], index);
        return;
    }
    if (valid_ && !(shared().flags() & cfAlwaysForceUpdate) && valCmp(valueType(), vals, count, index) == 0)
        return;
    refuseHugeCount(count, name());
    refuseHugeCount(index + count, name());
    releaseValCache(index, count);
    if (index + count > count_) {
        // The resize notifies: caller code may delete this property or shrink it again.
        CComponentWatch watch(this);
        resizeValArray(index + count, override);
        if (!watch.alive()) return;
        if (index + count > count_) resizeValArray(index + count, override);
    }
    writeVals(vals, count, index);
    valid_ = true;
    notifyValue();
}

bool CProperty::validateVal(const ValArray& source) {
    runValidation(source);
    const uint64_t* src = requireSlots(source);
    if (const CPropertySharedData& sd = propShared(); sd.translations()) {
        if (source.type == valueType()) {
            for (uint64_t i = 0; i < source.count; ++i)
                if (!isMember(src[i])) return false;
            return true;
        }
        if (convertsText(source)) {
            requireTexts(src, source.count);
            for (uint64_t i = 0; i < source.count; ++i)
                if (sd.findTranslationByName(reinterpret_cast<const char*>(src[i])) < 0) return false;
            return true;
        }
        throw EInvalidValueType(name());
    }
    std::vector<uint64_t> vals;
    if (source.type == valueType()) {
        if (slot_ == SlotKind::Text) requireTexts(src, source.count);
        vals.assign(src, src + source.count);
    } else if (convertsText(source)) {
        vals = parseTexts(source);
    } else {
        return validateValConverted(source);
    }
    if (propShared().limit(kLimitInc) && isNumericType(valueType()))
        for (uint64_t& v : vals) v = roundSlot(v);
    checkLimits(vals.data(), vals.size());
    return true;
}

void CProperty::resizeValArray(uint64_t newCount, uint32_t override) {
    if (newCount == 0) {
        writeWarning("%s(%s): newSize == 0. Set to 1\n", "qx::CProperty::resizeValArray",
                     name().c_str());
        newCount = 1;
    }
    if (newCount == count_) return;
    if ((shared().flags() & cfFixedSize) && owner() && !(override & kOverrideAccess))
        throw ENoModifySizeRights(name());
    if (newCount > maxValCount() && !(override & kOverrideGrowth)) throw ENoModifySizeRights(name());
    refuseHugeCount(newCount, name());
    uint64_t* fresh = newCount == 1 ? nullptr : new uint64_t[newCount];
    prepareResize(newCount);
    const uint64_t kept = std::min<uint64_t>(count_, newCount);
    uint64_t* const old = vals();
    if (fresh) {
        std::memcpy(fresh, old, kept * sizeof(uint64_t));
        if (count_ != 1) delete[] old;
        store_.many = fresh;
    } else { // to one value from several: the array goes, its first value stays
        const uint64_t first = old[0];
        delete[] old;
        store_.one = first;
    }
    count_ = static_cast<uint32_t>(newCount);
    fillNewVals(newCount, kept);
    notifyValue();
}

void CProperty::removeVal(int32_t index, uint32_t override) {
    if (index < 0) {
        if (propShared().removeLimit(index, *this)) notifyValue(true);
        return;
    }
    if ((shared().flags() & cfFixedSize) && owner() && !(override & kOverrideAccess))
        throw ENoModifySizeRights(name());
    const uint64_t i = static_cast<uint64_t>(index);
    if (i + 1 != count_) {
        if (i >= count_) throw EValIDOutOfBounds(name(), index, 1);
        removeValAt(i);
    }
    // The resize notifies: caller code may delete this property.
    CComponentWatch watch(this);
    resizeValArray(count_ - 1, override);
    if (watch.alive()) notifyValue();
}

void CProperty::notifyChange(bool valueChanged, bool attributesChanged, bool propagate,
                             bool force) {
    if (CPropList* o = owner(); o && o->firstDerived()) [[unlikely]] {
        // The derived lists' notifications run caller code, which may delete this property.
        CComponentWatch self(this);
        o->propagateChangeToDerived(entryIndex(), propagate);
        if (!self.alive()) return;
    }
    CComponent::notifyChange(valueChanged, attributesChanged, propagate, force);
}

void CProperty::notifyStored() {
    if (CPropList* o = owner(); o && o->firstDerived()) [[unlikely]]
        notifyValue();
    else
        notifyValueChange();
}

void CProperty::invalidate() {
    valid_ = false;
    notifyChange(false, true, true, true);
}

bool CProperty::isDefault() const {
    if (!(shared().flags() & cfAlwaysForceClone)) return CComponent::isDefault();
    auto& self = const_cast<CProperty&>(*this); // the read callback may refresh the values
    if (!valid_) self.readVals(0, count_, false);
    if (count_ != defaultValCount_) return false;
    const uint64_t* def = propShared().limit(kLimitDefault);
    if (!def) return true;
    for (uint64_t i = 0; i < count_; ++i)
        if (compareSlots(slot_, vals()[i], *def) != 0) return false;
    return true;
}

int CProperty::assignFrom(CProperty& other) {
    // Each read may run a read callback that deletes either property.
    CComponentWatch watch(this);
    watch.add(&other);
    readVals(0, count_, true);
    if (!watch.alive(0) || !watch.alive(1)) return -1;
    other.readVals(0, other.count_, true);
    if (!watch.alive(0) || !watch.alive(1)) return -1;
    if (valCmp(other.valueType(), other.vals(), other.count_, 0) == 0 && sameValCache(other, other.count_))
        return 1;
    if (count_ < other.count_) {
        // The resize notifies: caller code may delete either property or shrink this one.
        resizeValArray(other.count_, kWriteForced);
        if (!watch.alive(0) || !watch.alive(1) || count_ < other.count_) return -1;
    }
    writeVals(other.vals(), other.count_, 0);
    copyValCache(other, other.count_);
    notifyValue();
    return 0;
}

void CProperty::restoreDefaultVals() {
    if (!(shared().flags() & cfAlwaysForceClone)) throw EUnsupportedOperation(name());
    // The resize notifies and isDefault may run a read callback: caller code may delete this
    // property or change its limits meanwhile.
    CComponentWatch watch(this);
    resizeValArray(defaultValCount_, kWriteForced);
    if (!watch.alive() || !propShared().limit(kLimitDefault)) return;
    const bool already = isDefault();
    const uint64_t* def = watch.alive() ? propShared().limit(kLimitDefault) : nullptr;
    if (!def || already) return;
    uint64_t value = *def;
    if (isNumericType(valueType())) {
        // Clip into Min..Max (a missing bound limits nothing on its side).
        const uint64_t* mx = propShared().limit(kLimitMax);
        const uint64_t* mn = propShared().limit(kLimitMin);
        if (mx && compareSlots(slot_, value, *mx) > 0)
            value = *mx;
        else if (mn && compareSlots(slot_, value, *mn) < 0)
            value = *mn;
    }
    std::vector<uint64_t> vals(count_, value);
    writeVals(vals.data(), count_, 0);
    notifyValue();
}

void CProperty::adjustToLimit(int32_t key) {
    if (!isNumericType(valueType())) return;
    const CPropertySharedData& sd = propShared();
    if (key == kLimitInc) {
        for (uint64_t i = 0; i < count_; ++i) vals()[i] = roundSlot(vals()[i]);
        return;
    }
    if (key != kLimitMin && key != kLimitMax) return;
    const uint64_t* bound = sd.limit(key);
    if (!bound) return;
    const int wrongSide = key == kLimitMin ? -1 : 1;
    for (uint64_t i = 0; i < count_; ++i) {
        if (isNaN(slot_, vals()[i])) continue;
        if (compareSlots(slot_, vals()[i], *bound) == wrongSide) vals()[i] = normaliseSlot(slot_, *bound);
    }
}

void CProperty::setLimitVal(uint32_t /*override*/, const ValArray& source, int32_t key) {
    const uint32_t flags = shared().flags();
    if ((flags & cfAllowValueCombinations) && (key == kLimitMax || key == kLimitMin))
        throw ENoWriteRights(name());
    // Values that are no numbers have no range and no step.
    if (isValueType(valueType()) && !isNumericType(valueType()) && key >= kLimitInc) throw EUnsupportedOperation(name());
    const uint64_t* src = requireSlots(source);
    if (source.count == 0) throw EInvalidInputParameter();
    std::vector<uint64_t> temp;
    if (source.type == valueType()) {
        temp.assign(src, src + source.count);
        if (key == kLimitDefault) {
            const ValArray copy{valueType(), 0, temp.size(), temp.data()};
            if (!validateVal(copy)) throw EInvalidValue(name(), valToString(valueType(), temp[0]));
        }
    } else if (convertsText(source)) {
        // Names become values only through a translation dictionary.
        if (!propShared().translations()) throw EUnsupportedOperation(name());
        temp = translateNames(source);
        if (temp.empty()) throw EInvalidInputParameter();
    } else {
        throw EInvalidValueType(name());
    }
    const bool changed = propShared().setLimit(temp[0], key, *this);
    adjustToLimit(key);
    if (changed) notifyChange(true, false, true, false);
}

// ---- translation dictionary ---------------------------------------------------------------------

uint64_t CProperty::namesToValue(const char* text) const {
    const CPropertySharedData& sd = propShared();
    if (!allowsCombinations()) {
        const int i = sd.findTranslationByName(text);
        if (i < 0) throw EInvalidValue(name(), text);
        return (*sd.translations())[static_cast<size_t>(i)].value;
    }
    std::string all(text);
    for (char& c : all)
        if (c == ' ' || c == '"') c = '|';
    uint64_t value = 0;
    bool any = false;
    size_t start = 0;
    while (start <= all.size()) {
        const size_t bar = std::min(all.find('|', start), all.size());
        if (bar > start) {
            const std::string piece = all.substr(start, bar - start);
            const int i = sd.findTranslationByName(piece.c_str());
            if (i < 0) throw EInvalidValue(name(), piece);
            value |= (*sd.translations())[static_cast<size_t>(i)].value;
            any = true;
        }
        start = bar + 1;
    }
    if (!any) throw EInvalidValue(name(), text);
    return normaliseSlot(slot_, value);
}

std::vector<uint64_t> CProperty::translateNames(const ValArray& source) const {
    const uint64_t* src = requireSlots(source);
    requireTexts(src, source.count);
    std::vector<uint64_t> vals;
    vals.reserve(source.count);
    for (uint64_t i = 0; i < source.count; ++i)
        vals.push_back(namesToValue(reinterpret_cast<const char*>(src[i])));
    return vals;
}

bool CProperty::isMember(uint64_t value) const {
    const CPropertySharedData& sd = propShared();
    if (!allowsCombinations()) return sd.findTranslationByValue(value, valueType()) >= 0;
    uint64_t mask;
    if (const uint64_t* mx = sd.limit(kLimitMax)) {
        mask = *mx;
    } else {
        // Without Max the bits of the current entries are the allowed ones.
        mask = 0;
        for (const TranslationEntry& e : *sd.translations()) mask |= e.value;
    }
    if (slot_ == SlotKind::Int32) {
        const uint32_t v = static_cast<uint32_t>(value), m = static_cast<uint32_t>(mask);
        return (v | m) == m;
    }
    return (value | mask) == mask;
}

void CProperty::registerTranslationEntry(const std::string& entryName, uint64_t value) {
    CPropertySharedData& sd = propShared();
    if (sd.client() != this) throw ENoWriteRights(name());
    // A dictionary value of a string property would be a text address the dictionary does not own.
    if (slot_ == SlotKind::Text) throw EInvalidValueType(name());
    value = normaliseSlot(slot_, value);
    bool created = false;
    if (!sd.translations()) {
        sd.dicts().translations = std::make_unique<TranslationDict>();
        created = true;
    }
    const bool combinations = allowsCombinations();
    if (!combinations && sd.constants()) {
        const uint64_t rounded = isNumericType(valueType()) ? roundSlot(value) : value;
        checkLimits(&rounded, 1);
    }
    TranslationDict& dict = *sd.dicts().translations;
    bool changed = false;
    const int byName = sd.findTranslationByName(entryName.c_str());
    if (byName >= 0) {
        TranslationEntry& e = dict[static_cast<size_t>(byName)];
        const int32_t c = compareSlots(slot_, e.value, value);
        if (c != 0) {
            e.value = value;
            changed = true;
        }
    } else if (const int byValue = sd.findTranslationByValue(value, valueType()); byValue >= 0) {
        dict[static_cast<size_t>(byValue)].name = entryName;
        changed = true;
    } else {
        dict.push_back({entryName, value});
        changed = true;
    }
    if (combinations) {
        const uint64_t* mx = sd.limit(kLimitMax);
        const uint64_t merged = mx ? normaliseSlot(slot_, *mx | value) : value;
        sd.setLimit(merged, kLimitMax, *this);
    }
    if (changed) sd.countChange();
    if (created) {
        for (uint64_t i = 0; i < count_; ++i) vals()[i] = value;
        if (sd.limit(kLimitDefault)) sd.setLimit(value, kLimitDefault, *this);
    }
    if (changed) notifyChange(true, false, true, false);
}

void CProperty::appendName(std::string& out, uint64_t slot, const char* format, bool joinWithBar) const {
    const TranslationDict& dict = *propShared().translations();
    const FormatArg arg = format ? checkFormat(format, vtString) : FormatArg::String;
    if (arg == FormatArg::Invalid)
        throw EInvalidInputParameter(strPrintf("Invalid format '%s' for the names of property '%s'",
                                               format, name().c_str()));
    auto put = [&](const std::string& n, const char* fallback) {
        appendValue(out, vtString, reinterpret_cast<uintptr_t>(n.c_str()), format ? format : fallback,
                    format ? arg : FormatArg::String);
    };
    if (!allowsCombinations()) {
        const int i = propShared().findTranslationByValue(slot, valueType());
        if (i >= 0)
            put(dict[static_cast<size_t>(i)].name, "%s");
        else // a value whose entry was removed keeps its number
            appendValue(out, valueType(), slot, formatString().c_str(), formatArg_);
        return;
    }
    if (!valueTypeRow(valueType()).combinable) throw EInvalidValueType(name());
    // The bits of a value: the low 32 of an Int32 slot (its high ones are the sign's copies).
    auto bits = [this](uint64_t x) { return slot_ == SlotKind::Int32 ? static_cast<uint32_t>(x) : x; };
    const uint64_t v = bits(slot);
    if (joinWithBar) {
        // Only this value's own last character goes: a value without a name is the empty text
        // between its separators.
        const size_t start = out.size();
        for (const TranslationEntry& e : dict)
            if (bits(e.value) & v) put(e.name, "%s|");
        const char* used = format ? format : "%s|";
        if (out.size() > start && *used) out.pop_back();
        return;
    }
    std::string own;
    std::swap(own, out);
    if (v == 0) {
        for (const TranslationEntry& e : dict)
            if (bits(e.value) == 0) {
                put(e.name, "%s");
                break;
            }
    } else {
        for (const TranslationEntry& e : dict)
            if (bits(e.value) & v) put(e.name, "%s ");
        if (!format && !out.empty()) out.pop_back();
    }
    own += out;
    std::swap(own, out);
}

// ---- text forms ---------------------------------------------------------------------------------

FormatArg CProperty::callerFormat(const char*& format) const {
    if (!format) {
        format = formatString().c_str();
        return formatArg_;
    }
    const FormatArg arg = checkFormat(format, valueType());
    if (arg == FormatArg::Invalid)
        throw EInvalidInputParameter(strPrintf("Invalid format '%s' for the values of property '%s'",
                                               format, name().c_str()));
    return arg;
}

void CProperty::appendLimit(std::string& out, int32_t key, uint64_t slot, const char* format,
                            FormatArg arg) const {
    // The byte limit of a string property is a number, not a text address.
    if (limitIsByteCount(valueType(), key)) {
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(slot));
        out.append(buf, r.ptr);
        return;
    }
    appendValue(out, valueType(), slot, format, arg);
}

std::string CProperty::getValAsString(const char* format, int32_t index) {
    std::string out;
    valAsString(out, format, index);
    return out;
}

void CProperty::valAsString(std::string& out, const char* format, int32_t index) {
    out.clear();
    if (format && !*format) format = nullptr;
    // Names are printed with the caller's format alone; values with it or the property's own.
    const char* callerNameFormat = format;
    const bool names = index >= 0 && propShared().translations();
    const FormatArg arg = names ? FormatArg::None : callerFormat(format);
    if (index < 0) {
        const uint64_t* limit = propShared().limit(index);
        if (!limit) throw EValIDOutOfBounds(name(), index, 1);
        appendLimit(out, index, *limit, format, arg);
        return;
    }
    if (static_cast<uint64_t>(index) >= count_) throw EValIDOutOfBounds(name(), index, 1);
    readVals(static_cast<uint64_t>(index), 1, false);
    if (propShared().translations())
        appendName(out, vals()[index], callerNameFormat, false);
    else
        appendValue(out, valueType(), vals()[index], format, arg);
}

std::string CProperty::getValArrayAsString(const char* format, const char* separator,
                                           int32_t first, int32_t last, int32_t mode) {
    if (first > last) throw EInvalidInputParameter();
    if (last == 0x7FFFFFFF) last = static_cast<int32_t>(count_) - 1;
    const uint64_t span = static_cast<uint64_t>(int64_t{last} - first + 1);
    if (first < kLimitMaxBinaryBufferSize || (last >= 0 && static_cast<uint64_t>(last) >= count_))
        throw EValIDOutOfBounds(name(), first, span);
    const char* callerNameFormat = format;
    const bool names = last >= 0 && !(mode & 0x1) && propShared().translations();
    const bool limits = first < 0;
    const FormatArg arg = names && !limits ? FormatArg::None : callerFormat(format);
    const std::string sep = separator ? separator : " ";
    std::string out;
    if (first < 0) {
        const CPropertySharedData& sd = propShared();
        if (!sd.constants()) throw EValIDOutOfBounds(name(), first, span);
        const int32_t lastKey = std::min(last, -1);
        for (int32_t k = first; k <= lastKey; ++k) {
            const uint64_t* limit = sd.limit(k);
            if (!limit) throw EValIDOutOfBounds(name(), first, span);
            appendLimit(out, k, *limit, format, arg);
            if (k < lastKey || last >= 0) out += sep;
        }
    }
    if (last >= 0) {
        const uint64_t i0 = static_cast<uint64_t>(std::max(first, 0));
        readVals(i0, static_cast<uint64_t>(last) - i0 + 1, false);
        for (uint64_t i = i0; i <= static_cast<uint64_t>(last); ++i) {
            if (names)
                appendName(out, vals()[i], callerNameFormat, true);
            else
                appendValue(out, valueType(), vals()[i], format, arg);
            if (i < static_cast<uint64_t>(last)) out += sep;
        }
    }
    return out;
}

} // namespace qx
