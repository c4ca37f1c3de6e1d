// Exports that create, delete and test lists, and that register, find, remove and move their
// entries.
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
        return listManager().findList(listIdOf(h)) ? 1 : 0;
    } catch (...) {
        // Creating the manager can fail only for lack of memory; report "not valid".
        return 0;
    }
}

QXPROP_API int qxPropListRegisterList(ComponentHandle hParentList, ComponentHandle hList,
                                      ComponentHandle* pHandle) {
    return QX_FRAME([&] {
        if (!pHandle) throw EInvalidInputParameter();
        CPropListManager& m = listManager();
        CPropList* list = m.getList(hList);
        CPropList* parent = m.getList(hParentList);
        *pHandle = CPropList::registeredHandle(parent->registerList(*list, entryIndexOf(*pHandle)));
        return 0;
    });
}

QXPROP_API int qxPropListFindComp(ComponentHandle* pResult, ComponentHandle hList,
                                  const char* name, unsigned int typeFilter,
                                  unsigned int maxDepth) {
    return QX_FRAME([&] {
        if (!pResult || !name) throw EInvalidInputParameter();
        CPropListManager& m = listManager();
        const CPropList* list = m.getSubList(m.getList(hList), entryIndexOf(hList));
        *pResult = list->findComponentRecursive(name, typeFilter, maxDepth);
        return 0;
    });
}

QXPROP_API int qxPropListRemoveComp(ComponentHandle hComp) {
    return QX_FRAME([&] {
        listManager().getList(hComp)->removeComponent(entryIndexOf(hComp));
        return 0;
    });
}

QXPROP_API int qxPropListMoveEntries(ComponentHandle hSrcList, ComponentHandle hDstList,
                                     unsigned short first, unsigned short last,
                                     unsigned short dstPosition, unsigned int mode) {
    return QX_FRAME([&] {
        CPropListManager& m = listManager();
        CPropList* src = m.getSubList(m.getList(hSrcList), entryIndexOf(hSrcList));
        CPropList* dst = m.getSubList(m.getList(hDstList), entryIndexOf(hDstList));
        src->moveEntries(*dst, first, last, dstPosition, mode);
        return 0;
    });
}

} // extern "C"
