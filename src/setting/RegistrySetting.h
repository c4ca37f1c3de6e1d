// Settings under a registry key. The settings-to-registry layer comes later; until then every
// request fails with PROPHANDLING_IMPLEMENTATION_MISSING instead of passing silently.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

class CPropList;

struct CRegistrySetting {
    static void doExport(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags);
    static CPropList* doImport(const std::string& name, uint32_t scope, uint32_t flags,
                               CPropList* parentList, uint16_t position);
    static void doUpdate(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags);
    static void doDelete(const std::string& name, uint32_t scope, uint32_t flags);
    static bool exists(const std::string& name, uint32_t scope, uint32_t flags);
    static std::string contentDescriptor(const std::string& name, uint32_t scope, uint32_t flags);
};

} // namespace qx
