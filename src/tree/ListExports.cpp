// Exports that create, delete and test lists.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "core/Library.h"
#include "tree/PropListManager.h"

#include <stdexcept>

using namespace qx;

extern "C" {

QXPROP_API int qxPropListCreate(ComponentHandle* pHandle, const char* name, size_t size,
                                unsigned int flags) {
    return QX_FRAME([&] {
        if (!pHandle || !name) throw EInvalidInputParameter();
        // Handles address at most 65535 entries; a larger list could not be used.
        if (size > kMaxListEntries)
            throw EInvalidInputParameter(strPrintf(
                "Invalid input parameters: 'size' must not exceed %zu entries (is: %zu)",
                kMaxListEntries, size));
        const CPropList* list = new CPropList(name, size, flags);
        *pHandle = list->ownHandle();
        return 0;
    });
}

QXPROP_API int qxPropListDelete(ComponentHandle hList) {
    return QX_FRAME([&] {
        delete listManager().getList(hList);
        return 0;
    });
}

QXPROP_API int qxIsPropListValid(ComponentHandle h) {
    CompLockGuard lock;
    try {
        return listManager().findList(static_cast<uint16_t>(h >> 16)) ? 1 : 0;
    } catch (...) {
        // Creating the manager can fail only for lack of memory; report "not valid".
        return 0;
    }
}

} // extern "C"
