// The list operations of derived lists as the settings use them (on CPropList's own).
#pragma once

#include <cstdint>

namespace qx {

class CPropList;
class CProperty;

// The property of entry index, for writing: refuses a property without cfWriteAccess unless
// override carries 0x2.
CProperty& propertyForWrite(CPropList& list, uint16_t index, uint32_t override);
// Restores the default state of entry index (an always-cloned property its default values).
void restoreEntryDefault(CPropList& list, uint16_t index, uint32_t override);
// The default state of entry index as the setting writers store it.
bool entryIsDefault(const CPropList& list, uint16_t index);

} // namespace qx
