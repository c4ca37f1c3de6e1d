// Exports that derive, clone and update lists.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "tree/PropListManager.h"

using namespace qx;

extern "C" {

QXPROP_API int qxPropListDerive(ComponentHandle* pHandle, ComponentHandle hBaseList,
                                const char* name) {
    return QX_FRAME([&] {
        if (!pHandle) throw EInvalidInputParameter();
        CPropList* base = listManager().getList(hBaseList);
        *pHandle = CPropList::derive(*base, nullptr, name)->ownHandle();
        return 0;
    });
}

QXPROP_API int qxPropListClone(ComponentHandle* pHandle, ComponentHandle hList, const char* name) {
    return QX_FRAME([&] {
        if (!pHandle) throw EInvalidInputParameter();
        const CPropList* src = listManager().getList(hList);
        *pHandle = CPropList::cloneList(*src, nullptr, name)->ownHandle();
        return 0;
    });
}

QXPROP_API int qxPropListUpdateWithList(ComponentHandle hDstList, ComponentHandle hSrcList,
                                        unsigned long long* pResult) {
    return QX_FRAME([&] {
        if (!pResult) throw EInvalidInputParameter();
        CPropListManager& m = listManager();
        const CPropList* src = m.getList(hSrcList);
        CPropList* dst = m.getList(hDstList);
        *pResult = dst->updateFrom(src);
        return 0;
    });
}

} // extern "C"
