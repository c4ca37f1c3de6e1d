#include "setting/TreeAccess.h"

#include "core/Exceptions.h"
#include "property/Property.h"
#include "tree/PropList.h"

#include <stdexcept>

namespace qx {

CProperty& propertyForWrite(CPropList& list, uint16_t index, uint32_t override) {
    if (index >= list.entryCount() || !list.componentAt(index)) throw EComponentIDInvalid();
    CComponent* c = list.componentAt(index);
    if (!c->isProperty())
        throw ENotAProperty(strPrintf("%s(index %d in list '%s'), ", c->name().c_str(), index,
                                      list.name().c_str()));
    if (!(override & 0x2) && !(c->shared().flags() & cfWriteAccess)) throw ENoWriteRights(c->name());
    // MERGE: a shared entry of a derived list gets its own copy here (copy on write).
    return static_cast<CProperty&>(*c);
}

void restoreEntryDefault(CPropList& list, uint16_t index, uint32_t override) {
    if (index >= list.entryCount()) throw std::out_of_range("invalid vector<T> subscript");
    CComponent* c = list.componentAt(index);
    if (!c || c->isMethod()) return;
    if (!(override & 0x2) && !(c->shared().flags() & cfWriteAccess)) return;
    if (c->isProperty() && (c->shared().flags() & cfAlwaysForceClone)) {
        static_cast<CProperty*>(c)->restoreDefaultVals();
        return;
    }
    // MERGE: lists restore every entry; a derived list's own copy gives way to the base's
    // property. Without a base there is nothing to restore.
}

bool entryIsDefault(const CPropList& list, uint16_t index) {
    if (index >= list.entryCount()) return false;
    const CComponent* c = list.componentAt(index);
    if (!c) return false;
    if (c->isProperty() && !static_cast<const CProperty*>(c)->propShared().limit(kLimitDefault)) {
        const CPropList* base = list.derivedFrom();
        return base && index < base->entryCount() && base->componentAt(index) == c;
    }
    return c->isDefault();
}

} // namespace qx
