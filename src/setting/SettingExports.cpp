// The C entry points of settings: each picks the registry or a file by its flags.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "setting/RegistrySetting.h"
#include "setting/Setting.h"
#include "tree/PropListManager.h"

#include <cstring>

using namespace qx;

extern "C" {

// The registry requests wait for a store that others hold without the component-access lock:
// an attempt that finds it busy returns kStoreBusy, and runs again once the store is free.
QXPROP_API int qxPropListExport(ComponentHandle hList, const char* name, unsigned int flags,
                                unsigned int scope) {
    const char* const self = __func__; // the lambdas' own __func__ is operator()
    return CRegistrySetting::retryWhileBusy(scope, true, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name) throw EInvalidInputParameter();
            CPropList* list = listManager().getList(hList);
            if (list->shared().flags() & cfDisallowSerialize) throw ECantSerializeData(list->name());
            if (flags & sfRegistry) {
                if (flags & sfDeriveFromParent) throw EUnsupportedParameter();
                if (!CRegistrySetting::doExport(name, *list, scope, flags, &wait))
                    return CRegistrySetting::kStoreBusy;
                if (flags & sfAlsoToFile) CSetting::doFileExport(name, *list, flags);
            } else {
                CSetting::doFileExport(name, *list, flags);
            }
            return 0;
        });
    });
}

QXPROP_API int qxPropListImport(ComponentHandle* pHandle, const char* name, unsigned int flags,
                                unsigned int scope) {
    const char* const self = __func__; // the lambdas' own __func__ is operator()
    return CRegistrySetting::retryWhileBusy(scope, false, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name || !pHandle) throw EInvalidInputParameter();
            CPropList* list;
            if (flags & sfRegistry) {
                if (flags & sfDeriveFromParent) throw EUnsupportedParameter();
                list = CRegistrySetting::doImport(name, scope, flags, nullptr, kPosAppend, &wait);
                if (!list) return CRegistrySetting::kStoreBusy;
            } else {
                list = CSetting::doFileUpdate(name, nullptr, flags | sfCreateMissing, nullptr, kPosAppend,
                                              false);
            }
            *pHandle = list->ownHandle();
            return 0;
        });
    });
}

QXPROP_API int qxPropListImportEx(ComponentHandle hParentList, ComponentHandle* pHandle,
                                  const char* name, unsigned int flags, unsigned int scope) {
    const char* const self = __func__; // the lambdas' own __func__ is operator()
    return CRegistrySetting::retryWhileBusy(scope, false, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name || !pHandle) throw EInvalidInputParameter();
            CPropList* parent = listManager().getList(hParentList);
            const auto position = entryIndexOf(*pHandle);
            CPropList* list;
            if (flags & sfRegistry) {
                if (flags & sfDeriveFromParent) throw EUnsupportedParameter();
                list = CRegistrySetting::doImport(name, scope, flags, parent, position, &wait);
                if (!list) return CRegistrySetting::kStoreBusy;
            } else {
                list = CSetting::doFileUpdate(name, nullptr, flags | sfCreateMissing, parent, position,
                                              false);
            }
            *pHandle = parent->findComponent(list->name(), true);
            return 0;
        });
    });
}

QXPROP_API int qxPropListUpdate(ComponentHandle hList, const char* name, unsigned int flags,
                                unsigned int scope) {
    const char* const self = __func__; // the lambdas' own __func__ is operator()
    return CRegistrySetting::retryWhileBusy(scope, false, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name) throw EInvalidInputParameter();
            CPropList* list = listManager().getList(hList);
            if ((flags & sfRegistry) && (flags & sfAlsoToFile)) throw EInvalidInputParameter();
            if (flags & sfRegistry) {
                if (flags & sfDeriveFromParent) throw EUnsupportedParameter();
                if (!CRegistrySetting::doUpdate(name, *list, scope, flags, &wait))
                    return CRegistrySetting::kStoreBusy;
            } else {
                CSetting::doFileUpdate(name, list, flags, nullptr, kPosAppend, true);
            }
            return 0;
        });
    });
}

QXPROP_API int qxDeleteSetting(const char* name, unsigned int flags, unsigned int scope) {
    const char* const self = __func__; // the lambdas' own __func__ is operator()
    return CRegistrySetting::retryWhileBusy(scope, true, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name) throw EInvalidInputParameter();
            if (!(flags & sfRegistry))
                throw EImplementationMissing("Currently only native settings can be deleted");
            if (!CRegistrySetting::doDelete(name, scope, flags, &wait)) return CRegistrySetting::kStoreBusy;
            return 0;
        });
    });
}

QXPROP_API int qxDoesSettingExist(const char* name, unsigned int flags, unsigned int scope) {
    const char* const self = __func__;
    return CRegistrySetting::retryWhileBusy(scope, false, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name) throw EInvalidInputParameter();
            bool busy = false;
            const bool exists = (flags & sfRegistry)
                                    ? CRegistrySetting::exists(name, scope, flags, &wait, &busy)
                                    : CSetting::fileSettingExists(name);
            if (busy) return CRegistrySetting::kStoreBusy;
            return exists ? 0 : static_cast<int>(PROPHANDLING_LIST_CANT_ACCESS_DATA);
        });
    });
}

QXPROP_API int qxSettingGetContentDescriptor(const char* name, unsigned int flags,
                                             unsigned int scope, char* buffer, size_t* pSize) {
    const char* const self = __func__;
    return CRegistrySetting::retryWhileBusy(scope, false, [&](StoreWait& wait) {
        return runInFrame(self, __LINE__, [&] {
            if (!name || !pSize) throw EInvalidInputParameter();
            bool busy = false;
            const std::string descriptor =
                (flags & sfRegistry) ? CRegistrySetting::contentDescriptor(name, scope, flags, &wait, &busy)
                                     : CSetting::fileContentDescriptor(name);
            if (busy) return CRegistrySetting::kStoreBusy;
            const size_t offered = *pSize;
            *pSize = descriptor.size() + 1;
            if (buffer) {
                if (offered < descriptor.size() + 1)
                    throw EInputBufferTooSmall(strPrintf("Buffer too small. Got %zu while %zu where needed",
                                                         offered, descriptor.size() + 1));
                std::memcpy(buffer, descriptor.c_str(), descriptor.size() + 1);
            }
            return 0;
        });
    });
}

} // extern "C"
