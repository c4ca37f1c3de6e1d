// What both setting stores (XML files and the registry) do with a stored value.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>

namespace qx {

class CProperty;
class CPropList;

// Writes buf at index with WriteOverride 3, turning value errors into warnings: a name outside the
// dictionary restores the entry's default, values above Max / below Min are clipped to them, other
// component failures are logged. True when the value was stored as given.
bool assignPropValChecked(CProperty& p, const ValArray& buf, int32_t index, CPropList& owner,
                          uint16_t entry);

// The entry operations of derived lists, as the setting code uses them.
bool entryIsDefault(CPropList& list, uint16_t index);
void restoreEntryDefault(CPropList& list, uint16_t index);
CProperty& propertyForWrite(CPropList& list, uint16_t index);

} // namespace qx
