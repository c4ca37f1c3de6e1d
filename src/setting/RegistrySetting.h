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

} // namespace qx
