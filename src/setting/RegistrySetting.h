// Settings stored under a registry key ("native settings"): a list and everything below it as
// keys and typed values, in the layout other tools read.
#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <string>

namespace qx {

class CPropList;

// No state: one instance per request.
class CSettingImpl {
public:
    // Replaces the stored setting by list, in one transaction of the store.
    void exportList(const std::string& setting, CPropList& list, uint32_t scope, uint32_t flags);
    // A new list from a stored setting (sfRawRegistryPath: any key path below the hive), registered
    // in parent at position when a parent is given.
    CPropList* importList(const std::string& setting, uint32_t scope, uint32_t flags,
                          CPropList* parent, uint16_t position);
    void updateList(const std::string& setting, CPropList& list, uint32_t scope, uint32_t flags);
    bool deleteSetting(const std::string& setting, uint32_t scope);
    bool exists(const std::string& setting, uint32_t scope);
    std::string contentDescriptor(const std::string& setting, uint32_t scope, uint32_t flags);

    static constexpr const char* kSettingsRoot = "SOFTWARE\\BRELDON\\Settings\\";
};

// What the setting exports call for sfRegistry.
struct CRegistrySetting {
    static void doExport(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags);
    static CPropList* doImport(const std::string& name, uint32_t scope, uint32_t flags,
                               CPropList* parentList, uint16_t position);
    static void doUpdate(const std::string& name, CPropList& list, uint32_t scope, uint32_t flags);
    // Whether anything was deleted is not reported.
    static void doDelete(const std::string& name, uint32_t scope, uint32_t flags);
    static bool exists(const std::string& name, uint32_t scope, uint32_t flags);
    static std::string contentDescriptor(const std::string& name, uint32_t scope, uint32_t flags);
};

} // namespace qx
