#include "setting/TreeAccess.h"

#include "property/Property.h"
#include "tree/PropList.h"

#include <stdexcept>

namespace qx {

CProperty& propertyForWrite(CPropList& list, uint16_t index, uint32_t override) {
    return *static_cast<CProperty*>(list.getPropertyForWrite(index, override));
}

void restoreEntryDefault(CPropList& list, uint16_t index, uint32_t override) {
    if (index >= list.entryCount()) throw std::out_of_range("invalid vector<T> subscript");
    list.restoreDefault(index, override);
}

bool entryIsDefault(const CPropList& list, uint16_t index) {
    return index < list.entryCount() && list.isEntryDefault(index);
}

} // namespace qx
