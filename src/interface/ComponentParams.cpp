// Generic component parameters by number: one table row per parameter ID says which export
// supports it, which kind of component it needs, and which function does the work.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "interface/Method.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

using namespace qx;

namespace {

// ---- list operations of derived lists -------------------------------------------------------

CProperty* getPropertyForWrite(CPropList& list, uint16_t index, uint32_t override) {
    return static_cast<CProperty*>(list.getPropertyForWrite(index, override));
}

bool isEntryDefault(const CPropList& list, size_t index) {
    if (index >= list.entryCount()) throw std::out_of_range("invalid vector<T> subscript");
    return list.isEntryDefault(static_cast<uint16_t>(index));
}

void restoreDefault(CPropList& list, size_t index, uint32_t override) {
    if (index >= list.entryCount()) throw std::out_of_range("invalid vector<T> subscript");
    list.restoreDefault(static_cast<uint16_t>(index), override);
}

// ---- records ----------------------------------------------------------------------------------

// 4-byte results leave the high half of the caller's value field as it was.
void put32(TypedValue& r, uint32_t type, uint32_t value) {
    r.type = type;
    std::memcpy(&r.value, &value, sizeof value);
}
void put64(TypedValue& r, uint32_t type, uint64_t value) {
    r.type = type;
    std::memcpy(&r.value, &value, sizeof value);
}
void putText(TypedValue& r, const std::string& text) {
    r.type = ptString;
    r.value.s = text.c_str();
}
uint32_t u32(const TypedValue& r) {
    uint32_t v;
    std::memcpy(&v, &r.value, sizeof v);
    return v;
}
int32_t i32(const TypedValue& r) { return static_cast<int32_t>(u32(r)); }
uint64_t u64(const TypedValue& r) {
    uint64_t v;
    std::memcpy(&v, &r.value, sizeof v);
    return v;
}
const char* text(const TypedValue& r) {
    if (!r.value.s) throw EInvalidInputParameter();
    return r.value.s;
}

// ---- the table --------------------------------------------------------------------------------

enum class Kind : uint8_t {
    none,     // the handle's list; no component needed
    noList,   // the handle is not even resolved
    any,      // the handle's component, of any kind
    list,
    property,
    method,
};

struct Call {
    ComponentHandle h;
    CPropList* list; // null for Kind::noList
    uint16_t index;
    CComponent* comp; // null for Kind::none and Kind::noList
    const TypedValue* in;
    size_t inCount;
    TypedValue* out;
    size_t outCount;
    uint32_t override; // set only

    CPropList& subList() const { return *static_cast<CPropList*>(comp); }
    CProperty& prop() const { return *static_cast<CProperty*>(comp); }
};

using Handler = void (*)(Call&);

// Set flags.
constexpr uint8_t kWriteCheck = 0x1;  // cfWriteAccess required unless forced
constexpr uint8_t kForWriting = 0x2;  // the property is fetched for writing
constexpr int8_t kNoCount = -1;       // the set row reads no input and checks no count

struct Row {
    int id;
    Kind kind;
    Handler get;       // null: not supported by qxCompGetParam
    uint8_t getInputs; // records the get row reads (fewer: -2029)
    Handler set;       // null: not supported by qxCompSetParam
    int8_t setCount;   // exact input count of the set row
    uint8_t setFlags;
};

ComponentHandle listEntryHandle(const CPropList* l) {
    if (!l || !l->owner()) return kNoHandle;
    return l->owner()->findComponent(l->name(), true);
}

ComponentHandle firstOccupied(const CPropList& l) {
    for (size_t i = 0; i < l.entryCount(); ++i)
        if (l.componentAt(i)) return l.entryHandle(static_cast<uint16_t>(i));
    return l.ownHandle();
}

void writeCheck(const CComponent& c, uint32_t override) {
    if (!(override & kOverrideAccess) && !(c.shared().flags() & cfWriteAccess)) throw ENoWriteRights(c.name());
}

// The text and its zero into the caller's buffer at out[0]; a buffer too small receives what
// fits and a zero.
void textToBuffer(Call& x, const char* value, const CComponent* c) {
    auto tooSmall = [c] {
        return c ? EInputBufferTooSmall::forComponent(c->name()) : EInputBufferTooSmall();
    };
    char* buffer = static_cast<char*>(x.out[0].value.p);
    const uint32_t size = u32(x.in[0]);
    if (!buffer || size == 0) throw tooSmall();
    const size_t length = std::strlen(value);
    if (length >= size) {
        std::memcpy(buffer, value, size - 1);
        buffer[size - 1] = '\0';
        throw tooSmall();
    }
    std::memcpy(buffer, value, length + 1);
    x.out[0].type = ptString;
}

void requireTwoInputs(const Call& x) {
    if (x.inCount != 2) throw EWrongParamCount(2, static_cast<int>(x.inCount));
    if (!x.in) throw EInvalidInputParameter();
}

// ---- get rows ---------------------------------------------------------------------------------

void getListOwnHandle(Call& x) { put32(x.out[0], ptHandle, x.subList().ownHandle()); }
void getFirstDerived(Call& x) {
    put32(x.out[0], ptHandle, listEntryHandle(x.subList().firstDerived()));
}
void getOwnerList(Call& x) { put32(x.out[0], ptHandle, listEntryHandle(x.list)); }
void getBaseList(Call& x) { put32(x.out[0], ptHandle, listEntryHandle(x.subList().derivedFrom())); }
void getNextDerived(Call& x) {
    put32(x.out[0], ptHandle, listEntryHandle(x.subList().nextDerivedSibling()));
}
void getValCount(Call& x) { put32(x.out[0], ptUInt, static_cast<uint32_t>(x.prop().valCount())); }
void getDictSize(Call& x) {
    const TranslationDict* d = x.prop().propShared().translations();
    put32(x.out[0], ptUInt, d ? static_cast<uint32_t>(d->size()) : 0u);
}
void getFindComponent(Call& x) {
    put32(x.out[0], ptHandle, x.list->findComponent(text(x.in[0]), true));
}
void getIsValid(Call& x) {
    put32(x.out[0], ptUInt, x.index < x.list->entryCount() && x.list->componentAt(x.index) ? 1u : 0u);
}
void getIsDerived(Call& x) {
    const bool derived = x.comp->isList() ? x.subList().derivedFrom() != nullptr
                                          : x.comp->owner() != x.list;
    put32(x.out[0], ptUInt, derived ? 1u : 0u);
}
void getName(Call& x) { putText(x.out[0], x.comp->name()); }
void getListSize(Call& x) {
    put32(x.out[0], ptUInt, static_cast<uint32_t>(x.subList().entryCount()));
}
void getNextSibling(Call& x) {
    const CPropList& l = *x.list;
    put32(x.out[0], ptHandle, l.ownHandle());
    for (size_t i = static_cast<size_t>(x.index) + 1; i < l.entryCount(); ++i)
        if (l.componentAt(i)) {
            put32(x.out[0], ptHandle, l.entryHandle(static_cast<uint16_t>(i)));
            return;
        }
}
void getFirstSibling(Call& x) { put32(x.out[0], ptHandle, firstOccupied(*x.list)); }
void getChangeCounter(Call& x) {
    put32(x.out[0], ptUInt, x.comp->shared().changeCounter() + x.comp->changeCounter());
}
void getHasLimit(Call& x) {
    put32(x.out[0], ptUInt, x.prop().propShared().limit(i32(x.in[0])) ? 1u : 0u);
}
// The list's own handle, like an empty entry, is not a default entry.
void getIsDefault(Call& x) {
    const bool isDefault = x.index < x.list->entryCount() && isEntryDefault(*x.list, x.index);
    put32(x.out[0], ptUInt, isDefault ? 1u : 0u);
}

void getFindListByPath(Call& x) {
    const std::string_view path = text(x.in[0]);
    const CPropList* current = &x.subList();
    ComponentHandle result = kNoHandle;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) continue;
        result = current->findComponent(piece, true);
        const CComponent* c = current->componentAt(entryIndexOf(result));
        if (!c->isList()) throw ENotAList(strPrintf("%s(0x%08x), ", c->name().c_str(), result));
        current = static_cast<const CPropList*>(c);
    }
    put32(x.out[0], ptHandle, result);
}

void getFlags(Call& x) { put32(x.out[0], ptComponentFlag, x.list->effectiveFlags(x.index)); }
void getType(Call& x) { put32(x.out[0], ptComponentType, x.comp->type()); }
void getNameExists(Call& x) {
    put32(x.out[0], ptUInt, x.list->findComponent(text(x.in[0])) != kNoHandle ? 1u : 0u);
}
void getDefiningEntry(Call& x) {
    if (!x.comp->isList()) {
        put32(x.out[0], ptHandle, x.comp->entryHandle());
        return;
    }
    const CPropList* top = &x.subList();
    while (top->derivedFrom()) top = top->derivedFrom();
    put32(x.out[0], ptHandle, listEntryHandle(top));
}
void getDocString(Call& x) { putText(x.out[0], x.comp->shared().documentation()); }
void getListUserText(Call& x) { putText(x.out[0], x.subList().userText()); }
void getChangeMethodDisabled(Call& x) {
    put32(x.out[0], ptInt, x.comp->isChangeMethodDisabled() ? 1u : 0u);
}
void getCompareValues(Call& x) {
    CPropListManager& m = listManager();
    const ComponentHandle other = u32(x.in[0]);
    CComponent* c = m.componentOf(other);
    if (!c->isProperty())
        throw ENotAProperty(strPrintf("%s(0x%08x), ", c->name().c_str(), other));
    const CProperty& p = *static_cast<const CProperty*>(c);
    put32(x.out[0], ptInt,
          static_cast<uint32_t>(x.prop().valCmp(p.valueType(), p.slots(), p.valCount(), 0)));
}
void getMethodSignature(Call& x) {
    putText(x.out[0], static_cast<CMethod*>(x.comp)->signature());
}
void getUserData(Call& x) {
    put64(x.out[0], ptOpaque, static_cast<uint64_t>(x.comp->userData()));
}
void getFormatString(Call& x) { putText(x.out[0], x.prop().formatString()); }
void getContentDescriptor(Call& x) { putText(x.out[0], x.subList().contentDescriptor()); }

void getDictEntry(Call& x) {
    if (x.outCount != 2) throw EWrongParamCount(2, static_cast<int>(x.outCount));
    const CProperty& p = x.prop();
    const TranslationDict* d = p.propShared().translations();
    if (!d) throw ETranslationTableNotDefined(p.name());
    const uint32_t i = u32(x.in[0]);
    if (i >= d->size()) throw EInvalidInputParameter();
    const TranslationEntry& e = (*d)[i];
    const ValueTypeRow& type = valueTypeRow(p.valueType());
    if (!type.numeric) throw EInvalidValueType(p.name());
    if (type.slot == SlotKind::Int32)
        put32(x.out[1], type.paramType, static_cast<uint32_t>(e.value));
    else
        put64(x.out[1], type.paramType, e.value);
    putText(x.out[0], e.name);
}

void getAttributeChangeCounter(Call& x) {
    put32(x.out[0], ptUInt, x.comp->shared().changeCounter() + x.comp->attributeChangeCounter());
}
void getFirstChild(Call& x) { put32(x.out[0], ptHandle, firstOccupied(x.subList())); }
void getValBufferSize(Call& x) {
    put32(x.out[0], ptUInt, static_cast<uint32_t>(x.prop().getBinaryDataBufferSize(i32(x.in[0]))));
}
void getFirstFreeIndex(Call& x) { put32(x.out[0], ptInt, x.subList().firstEmptyEntry()); }
void getTypeText(Call& x) { textToBuffer(x, componentTypeToText(x.comp->type()), x.comp); }
void getFlagsText(Call& x) {
    if (x.inCount != 2 || x.in[1].type != ptString || !x.in[1].value.s)
        throw EInvalidInputParameter();
    const std::string flags = flagsToText(x.list->effectiveFlags(x.index), x.in[1].value.s);
    textToBuffer(x, flags.c_str(), x.comp);
}
void getDefaultValCount(Call& x) { put32(x.out[0], ptUInt, x.prop().defaultValCount()); }
void getMaxValCount(Call& x) { put32(x.out[0], ptUInt, x.prop().maxValCount()); }
void getSharedUserData(Call& x) {
    put64(x.out[0], ptPointer, static_cast<uint64_t>(x.comp->shared().sharedUserData()));
}
void getLastSibling(Call& x) {
    const CPropList& l = *x.list;
    for (size_t i = l.entryCount(); i-- > 0;)
        if (l.componentAt(i)) {
            put32(x.out[0], ptHandle, l.entryHandle(static_cast<uint16_t>(i)));
            return;
        }
    put32(x.out[0], ptHandle, l.ownHandle());
}

void getCountEntries(Call& x) {
    auto flagArg = [&x](size_t k, uint32_t type) {
        return x.inCount > k && x.in && x.in[k].type == type ? u32(x.in[k]) : 0u;
    };
    const uint32_t required = flagArg(0, ptComponentFlag);
    const uint32_t excluded = flagArg(1, ptComponentFlag);
    const uint32_t kinds = flagArg(2, ptUInt);
    const CPropList& l = x.subList();
    uint32_t n = 0;
    for (size_t i = 0; i < l.entryCount(); ++i) {
        const CComponent* c = l.componentAt(i);
        if (!c) continue;
        const uint32_t f = c->shared().flags();
        if ((f & required) != required || (f & excluded) != 0) continue;
        if ((kinds & kFindSkipLists) && c->isList()) continue;
        if ((kinds & kFindSkipMethods) && c->isMethod()) continue;
        if ((kinds & kFindSkipProperties) && c->isProperty()) continue;
        ++n;
    }
    put32(x.out[0], ptUInt, n);
}

void getVisibility(Call& x) {
    put32(x.out[0], ptVisibility, static_cast<uint32_t>(x.comp->shared().visibility()));
}
void getVisibilityText(Call& x) {
    textToBuffer(x, visibilityToText(x.comp->shared().visibility()), x.comp);
}
void getVisibilityToText(Call& x) {
    requireTwoInputs(x);
    textToBuffer(x, visibilityToText(i32(x.in[1])), nullptr);
}
void getDisplayName(Call& x) { putText(x.out[0], x.comp->shared().displayName()); }
void getMaxBinaryBufferSize(Call& x) {
    const uint64_t* limit = x.prop().propShared().limit(kLimitMaxBinaryBufferSize);
    put32(x.out[0], ptUInt, limit ? static_cast<uint32_t>(*limit) : 0xFFFFFFFFu);
}
void getChangeCallbackDisabled(Call& x) {
    put32(x.out[0], ptInt, x.comp->isChangeCallbackDisabled() ? 1u : 0u);
}
void getRepresentation(Call& x) {
    put32(x.out[0], ptRepresentation, static_cast<uint32_t>(x.comp->shared().representation()));
}
void getRepresentationText(Call& x) {
    textToBuffer(x, representationToText(x.comp->shared().representation()), x.comp);
}
void getRepresentationToText(Call& x) {
    requireTwoInputs(x);
    textToBuffer(x, representationToText(i32(x.in[1])), nullptr);
}

// ---- set rows ---------------------------------------------------------------------------------

void setValCount(Call& x) { x.prop().resizeValArray(u32(x.in[0]), x.override); }

void setFlag(Call& x) {
    constexpr uint32_t kModifiable = cfReadAccess | cfWriteAccess | cfInvisible |
                                     cfShouldBeDisplayedAsList | cfDisallowSerialize |
                                     cfAlwaysForceClone | cfNotImplemented |
                                     cfShouldBeDisplayedAsEnumeration;
    static_assert(kModifiable == 0x15D3);
    CComponent& c = *x.comp;
    const bool on = u32(x.in[0]) != 0;
    const uint32_t mask = u32(x.in[1]);
    if (static_cast<int32_t>(mask) <= 0 || (mask & (mask - 1)) != 0)
        throw EInvalidValue(rawMessage,
                            strPrintf("Property '%s': Only a single component flag can be modified "
                                      "at a given time. bit mask got: 0x%08x",
                                      c.name().c_str(), mask),
                            x.h);
    if (!(mask & kModifiable)) throw ENoWriteRights(c.name());
    if (mask & kEntryFlagsMask) {
        if (x.list->setEntryFlag(x.index, mask, on)) c.notifyChange(false, true, false, false);
    } else if (c.shared().setFlag(mask, on, &c)) {
        c.notifyChange(false, false, false, false);
    }
}

// Documentation and display name: owned by the base's component, so a derived list's shared
// entry may not change them.
void setTextAttribute(Call& x, bool (CComponent::*setter)(const std::string&)) {
    const char* value = text(x.in[0]);
    CComponent& c = *x.comp;
    writeCheck(c, x.override);
    if (c.owner() != x.list)
        throw ENoWriteRights(c.name(), "(Derived features cannot modify this parameter)");
    (c.*setter)(value);
}
void setDocString(Call& x) { setTextAttribute(x, &CComponent::setDocumentation); }
void setDisplayName(Call& x) { setTextAttribute(x, &CComponent::setDisplayName); }

void setListUserText(Call& x) {
    const char* value = text(x.in[0]);
    CPropList& l = x.subList();
    if (l.userText() == value) return;
    l.setUserText(value);
    l.notifyChange(true, true, false, false);
}
void setContentDescriptor(Call& x) { x.subList().setContentDescriptor(text(x.in[0])); }
void setChangeMethodDisabled(Call& x) { x.comp->setChangeMethodDisabled(u64(x.in[0]) != 0); }
void setChangeCallbackDisabled(Call& x) { x.comp->setChangeCallbackDisabled(u64(x.in[0]) != 0); }
void setUserData(Call& x) {
    x.comp->setUserData(static_cast<int64_t>(u64(x.in[0])));
    x.comp->notifyChange(true, true, false, false);
}
void setSharedUserData(Call& x) {
    if (x.comp->shared().setSharedUserData(static_cast<int64_t>(u64(x.in[0])), x.comp))
        x.comp->notifyChange(false, false, false, false);
}
void setVisibility(Call& x) {
    if (x.comp->shared().setVisibility(i32(x.in[0]), x.comp))
        x.comp->notifyChange(false, false, false, false);
}
void setRepresentation(Call& x) {
    if (x.comp->shared().setRepresentation(i32(x.in[0]), x.comp))
        x.comp->notifyChange(false, false, false, false);
}

// A property always holds at least one value; a maximum of 0 could never be met.
uint32_t valueCountInput(const Call& x) {
    const uint32_t v = u32(x.in[0]);
    if (v == 0)
        throw EInvalidInputParameter(strPrintf(
            "Invalid value count 0 for property '%s': a property holds at least one value",
            x.comp->name().c_str()));
    return v;
}

// The maximum value count, shrinking the values to it. Refused before anything is stored when
// the shrink would be.
void storeMaxValCount(CProperty& p, uint32_t v, uint32_t override) {
    if (v == p.maxValCount()) return;
    const bool shrink = v < p.valCount();
    if (shrink && (p.shared().flags() & cfFixedSize) && p.owner() && !(override & kOverrideAccess))
        throw ENoModifySizeRights(p.name());
    p.setMaxValCount(v);
    if (shrink)
        p.resizeValArray(v, override);
    else
        p.notifyChange(true, false, false, false);
}

void setMaxValCount(Call& x) { storeMaxValCount(x.prop(), valueCountInput(x), x.override); }

// The maximum follows the default count, so the two always agree afterwards; the old counts
// need no check.
void setDefaultValCount(Call& x) {
    CProperty& p = x.prop();
    const uint32_t v = valueCountInput(x);
    if (v < p.valCount() && v != p.maxValCount() && (p.shared().flags() & cfFixedSize) &&
        p.owner() && !(x.override & kOverrideAccess))
        throw ENoModifySizeRights(p.name());
    if (v != p.defaultValCount()) {
        p.setDefaultValCount(v);
        p.notifyChange(true, false, false, false);
    }
    storeMaxValCount(p, v, x.override);
}

void setMaxBinaryBufferSize(Call& x) { x.prop().setBinarySizeMax(u32(x.in[0]), x.override); }
void setInvalidate(Call& x) { x.comp->invalidate(); }

// ---- the table: one row per ID, in ID order ---------------------------------------------------

constexpr Row kRows[] = {
    {cpListOwnHandle, Kind::list, getListOwnHandle, 0, nullptr, 0, 0},
    {cpFirstDerivedList, Kind::list, getFirstDerived, 0, nullptr, 0, 0},
    {cpOwnerList, Kind::none, getOwnerList, 0, nullptr, 0, 0},
    {cpBaseList, Kind::list, getBaseList, 0, nullptr, 0, 0},
    {cpNextDerivedList, Kind::list, getNextDerived, 0, nullptr, 0, 0},
    {cpValCount, Kind::property, getValCount, 0, setValCount, 1, kForWriting},
    {cpTranslationDictSize, Kind::property, getDictSize, 0, nullptr, 0, 0},
    {cpFindComponent, Kind::none, getFindComponent, 1, nullptr, 0, 0},
    {cpIsValid, Kind::none, getIsValid, 0, nullptr, 0, 0},
    {cpIsDerived, Kind::any, getIsDerived, 0, nullptr, 0, 0},
    {cpName, Kind::any, getName, 0, nullptr, 0, 0},
    {cpListSize, Kind::list, getListSize, 0, nullptr, 0, 0},
    {cpNextSibling, Kind::none, getNextSibling, 0, nullptr, 0, 0},
    {cpFirstSibling, Kind::none, getFirstSibling, 0, nullptr, 0, 0},
    {cpChangeCounter, Kind::any, getChangeCounter, 0, nullptr, 0, 0},
    {16, Kind::none, nullptr, 0, nullptr, 0, 0},  // not assigned
    {cpHasLimit, Kind::property, getHasLimit, 1, nullptr, 0, 0},
    {cpIsDefault, Kind::none, getIsDefault, 0, nullptr, 0, 0},
    {cpFindListByPath, Kind::list, getFindListByPath, 1, nullptr, 0, 0},
    {cpFlags, Kind::any, getFlags, 0, setFlag, 2, kWriteCheck},
    {cpType, Kind::any, getType, 0, nullptr, 0, 0},
    {cpNameExists, Kind::none, getNameExists, 1, nullptr, 0, 0},
    {cpDefiningEntry, Kind::any, getDefiningEntry, 0, nullptr, 0, 0},
    {cpDocString, Kind::any, getDocString, 0, setDocString, 1, 0},
    {cpListUserText, Kind::list, getListUserText, 0, setListUserText, 1, kWriteCheck},
    {cpChangeMethodDisabled, Kind::any, getChangeMethodDisabled, 0, setChangeMethodDisabled, 1, kWriteCheck},
    {cpCompareValues, Kind::property, getCompareValues, 1, nullptr, 0, 0},
    {cpMethodSignature, Kind::method, getMethodSignature, 0, nullptr, 0, 0},
    {cpUserData, Kind::any, getUserData, 0, setUserData, 1, 0},
    {cpFormatString, Kind::property, getFormatString, 0, nullptr, 0, 0},
    {cpContentDescriptor, Kind::list, getContentDescriptor, 0, setContentDescriptor, 1, kWriteCheck},
    {cpTranslationDictEntry, Kind::property, getDictEntry, 1, nullptr, 0, 0},
    {cpAttributeChangeCounter, Kind::any, getAttributeChangeCounter, 0, nullptr, 0, 0},
    {cpFirstChild, Kind::list, getFirstChild, 0, nullptr, 0, 0},
    {35, Kind::none, nullptr, 0, nullptr, 0, 0},  // not assigned
    {cpValBufferSize, Kind::property, getValBufferSize, 1, nullptr, 0, 0},
    {cpFirstFreeIndex, Kind::list, getFirstFreeIndex, 0, nullptr, 0, 0},
    {cpTypeText, Kind::any, getTypeText, 1, nullptr, 0, 0},
    {cpFlagsText, Kind::any, getFlagsText, 2, nullptr, 0, 0},
    {cpDefaultValCount, Kind::property, getDefaultValCount, 0, setDefaultValCount, 1, kForWriting},
    {cpMaxValCount, Kind::property, getMaxValCount, 0, setMaxValCount, 1, kForWriting},
    {cpSharedUserData, Kind::any, getSharedUserData, 0, setSharedUserData, 1, 0},
    {cpLastSibling, Kind::none, getLastSibling, 0, nullptr, 0, 0},
    {cpCountEntries, Kind::list, getCountEntries, 0, nullptr, 0, 0},
    {cpVisibility, Kind::any, getVisibility, 0, setVisibility, 1, 0},
    {cpVisibilityText, Kind::any, getVisibilityText, 1, nullptr, 0, 0},
    {cpVisibilityToText, Kind::noList, getVisibilityToText, 0, nullptr, 0, 0},
    {cpDisplayName, Kind::any, getDisplayName, 0, setDisplayName, 1, 0},
    {cpMaxBinaryBufferSize, Kind::property, getMaxBinaryBufferSize, 0, setMaxBinaryBufferSize, 1, kForWriting},
    {cpInvalidate, Kind::any, nullptr, 0, setInvalidate, kNoCount, kWriteCheck},
    {cpChangeCallbackDisabled, Kind::any, getChangeCallbackDisabled, 0, setChangeCallbackDisabled, 1, kWriteCheck},
    {cpRepresentation, Kind::any, getRepresentation, 0, setRepresentation, 1, 0},
    {cpRepresentationText, Kind::any, getRepresentationText, 1, nullptr, 0, 0},
    {cpRepresentationToText, Kind::noList, getRepresentationToText, 0, nullptr, 0, 0},
};
constexpr int kLastParamId = 54;

constexpr bool rowsInIdOrder() {
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].id != static_cast<int>(i) + 1) return false;
    return std::size(kRows) == kLastParamId;
}
static_assert(rowsInIdOrder(), "the row of parameter ID n must be row n - 1");

// The row of a supported ID, else EUnsupportedParameter.
[[gnu::always_inline]] inline const Row& rowFor(int paramId, bool forSet) {
    if (paramId < 1 || paramId > kLastParamId) throw EUnsupportedParameter();
    const Row& r = kRows[paramId - 1];
    if (!(forSet ? r.set : r.get)) throw EUnsupportedParameter();
    return r;
}

// Inlined: ID 11 and 20 reads are little more than this lookup.
[[gnu::always_inline]] inline CComponent* componentOfKind(CPropList* list, uint16_t index,
                                                         Kind kind, ComponentHandle h) {
    if (kind == Kind::none || kind == Kind::noList) return nullptr;
    CComponent* c = listManager().getComponent(list, index);
    switch (kind) {
    case Kind::list:
        if (!c->isList()) throw ENotAList(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
        break;
    case Kind::property:
        if (!c->isProperty()) throw ENotAProperty(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
        break;
    case Kind::method:
        if (!c->isMethod()) throw ENotAMethod(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
        break;
    default: break;
    }
    return c;
}

} // namespace

extern "C" {

QXPROP_API int qxCompGetParam(ComponentHandle h, int paramId, const TypedValue* pInput,
                              size_t inputCount, TypedValue* pOutput, size_t outputCount) {
    return QX_FRAME([&] {
        // The handle comes first: an unknown ID with a bad handle reports the handle.
        const bool needsList = paramId != cpVisibilityToText && paramId != cpRepresentationToText;
        CPropList* list = needsList ? listManager().getList(h) : nullptr;
        const Row& row = rowFor(paramId, false);
        if (!pOutput || outputCount == 0) throw EInvalidInputParameter();
        if (row.getInputs > 0 && (!pInput || inputCount < row.getInputs))
            throw EInvalidInputParameter();
        const uint16_t index = entryIndexOf(h);
        Call x{h,     list,       index,   componentOfKind(list, index, row.kind, h),
               pInput, inputCount, pOutput, outputCount, kWriteNormal};
        row.get(x);
        return 0;
    });
}

QXPROP_API int qxCompSetParam(ComponentHandle h, int paramId, const TypedValue* pInput,
                              size_t inputCount, int64_t force) {
    return QX_FRAME([&] {
        CPropList* list = listManager().getList(h);
        const Row& row = rowFor(paramId, true);
        if (row.setCount != kNoCount) {
            if (inputCount != static_cast<size_t>(row.setCount))
                throw EWrongParamCount(row.setCount, static_cast<int>(inputCount));
            if (!pInput) throw EInvalidInputParameter();
        }
        const uint32_t override = writeOverride(force);
        const uint16_t index = entryIndexOf(h);
        CComponent* c = (row.setFlags & kForWriting)
                            ? getPropertyForWrite(*list, index, override)
                            : componentOfKind(list, index, row.kind, h);
        if (row.setFlags & kWriteCheck) writeCheck(*c, override);
        Call x{h, list, index, c, pInput, inputCount, nullptr, 0, override};
        row.set(x);
        return 0;
    });
}

QXPROP_API int qxCompRestoreDefault(ComponentHandle h, int64_t force) {
    return QX_FRAME([&] {
        restoreDefault(*listManager().getList(h), entryIndexOf(h), writeOverride(force));
        return 0;
    });
}

} // extern "C"
