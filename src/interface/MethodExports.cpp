// Registering and calling methods.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "interface/Method.h"
#include "tree/PropListManager.h"

#include <memory>

using namespace qx;

namespace {

CMethod* methodLookup(ComponentHandle h) {
    CPropListManager& m = listManager();
    CComponent* c = m.componentOf(h);
    if (!c->isMethod()) throw ENotAMethod(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
    return static_cast<CMethod*>(c);
}

} // namespace

extern "C" {

QXPROP_API int qxPropListRegisterMethod(ComponentHandle hList, const char* name, void* function,
                                        const TypedValue* userData, size_t userDataCount,
                                        unsigned int flags, ComponentHandle* pHandle) {
    return QX_FRAME([&] {
        if (!name || !pHandle) throw EInvalidInputParameter();
        CPropList* list = listManager().getList(hList);
        auto method = std::make_unique<CMethod>(name, reinterpret_cast<qxMethodFunction>(function),
                                                userData, userDataCount, flags);
        *pHandle = CPropList::registeredHandle(
            list->registerComponent(std::move(method), entryIndexOf(*pHandle)));
        return 0;
    });
}

QXPROP_API int qxMethCall(ComponentHandle h, TypedValue* pParams, size_t paramCount,
                          int64_t* pResult) {
    return QX_FRAME([&] {
        methodLookup(h)->invoke(h, pParams, paramCount, pResult);
        return 0;
    });
}

QXPROP_API int qxMethCallS(ComponentHandle h, const char* paramText, const char* delimiters,
                           int64_t* pResult) {
    return QX_FRAME([&] {
        methodLookup(h)->invokeWithText(h, paramText, delimiters, pResult);
        return 0;
    });
}

} // extern "C"
