// Creating, deleting, attaching and detaching callback objects, and registering methods as
// change or validation methods.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "interface/Callback.h"
#include "interface/Method.h"
#include "tree/PropListManager.h"

using namespace qx;

namespace {

CComponent* componentAt(ComponentHandle h) {
    CPropListManager& m = listManager();
    return m.componentOf(h);
}

} // namespace

extern "C" {

QXPROP_API int qxCompCreateCallback(int kind, qxPropertyAccessFunction function,
                                    const TypedValue* pUserData, size_t userDataCount,
                                    int64_t* pHandle) {
    return QX_FRAME([&] {
        if (kind != ckOnRead && kind != ckOnWrite)
            throw EInvalidInputParameter(strPrintf("Unsupported callback type(%d)", kind));
        if (!pHandle || !function) throw EInvalidInputParameter();
        const uint16_t index =
            callbackTable::add(new CCallbackPropertyAccess(kind, function, pUserData, userDataCount));
        *pHandle = (static_cast<int64_t>(kind) << 16) | index;
        return 0;
    });
}

QXPROP_API int qxCompCreateFeatureChangedCallback(qxComponentChangedFunction function,
                                                  const TypedValue* pUserData,
                                                  size_t userDataCount, int64_t* pHandle) {
    return QX_FRAME([&] {
        if (!pHandle || !function) throw EInvalidInputParameter();
        *pHandle = callbackTable::add(new CCallbackComponentChanged(function, pUserData, userDataCount));
        return 0;
    });
}

QXPROP_API int qxCompDeleteCallback(int64_t hCallback) {
    return QX_FRAME([&] {
        CCallback& cb = callbackTable::lookup(hCallback);
        callbackTable::remove(cb);
        destroyCallback(&cb);
        return 0;
    });
}

QXPROP_API int qxCompAttachCallback(ComponentHandle h, int64_t hCallback) {
    return QX_FRAME([&] {
        CComponent* c = componentAt(h);
        CCallback& cb = callbackTable::lookup(hCallback);
        if (cb.kind() != ckOnChange && !c->isProperty())
            throw ENotAProperty(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
        c->configureCallback(cb.kind(), &cb);
        return 0;
    });
}

QXPROP_API int qxCompDetachCallback(ComponentHandle h, int64_t hCallback) {
    return QX_FRAME([&] {
        CComponent* c = componentAt(h);
        const CCallback& cb = callbackTable::lookup(hCallback);
        c->configureCallback(cb.kind(), nullptr);
        return 0;
    });
}

QXPROP_API int qxCompRegisterCallback(ComponentHandle h, ComponentHandle hMethod, int kind) {
    return QX_FRAME([&] {
        CComponent* mc = componentAt(hMethod);
        if (!mc->isMethod())
            throw ENotAMethod(strPrintf("%s(0x%08x), ", mc->name().c_str(), hMethod));
        componentAt(h)->registerCallback(static_cast<CMethod*>(mc), kind);
        return 0;
    });
}

} // extern "C"
