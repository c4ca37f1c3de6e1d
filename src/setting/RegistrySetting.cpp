#include "setting/RegistrySetting.h"

#include "core/Exceptions.h"

namespace qx {

namespace {
[[noreturn]] void missing() {
    throw EImplementationMissing("Registry settings are not supported yet");
}
} // namespace

void CRegistrySetting::doExport(const std::string&, CPropList&, uint32_t, uint32_t) { missing(); }
CPropList* CRegistrySetting::doImport(const std::string&, uint32_t, uint32_t, CPropList*, uint16_t) {
    missing();
}
void CRegistrySetting::doUpdate(const std::string&, CPropList&, uint32_t, uint32_t) { missing(); }
void CRegistrySetting::doDelete(const std::string&, uint32_t, uint32_t) { missing(); }
bool CRegistrySetting::exists(const std::string&, uint32_t, uint32_t) { missing(); }
std::string CRegistrySetting::contentDescriptor(const std::string&, uint32_t, uint32_t) {
    missing();
}

} // namespace qx
