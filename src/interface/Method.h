// A method: a component standing for a function of the caller, with a parameter signature taken
// from its name ("Name@rp...": return character, then one character per parameter).
#pragma once

#include "tree/Component.h"

#include <memory>
#include <string>
#include <vector>

namespace qx {

class CMethod : public CComponent {
public:
    // Raises EMethodPtrInvalid for a null function (first), EInvalidParameterList for a name
    // without a valid signature.
    CMethod(const std::string& name, qxMethodFunction function, const TypedValue* userData,
            uint64_t userDataCount, uint32_t flags);

    // A copy with shared data of its own and the signature parsed again from its (new) name.
    CMethod(const CMethod& src, CPropList* newOwner, const char* name);
    // Components that still name this method as change or validation method forget it.
    ~CMethod() override;
    std::unique_ptr<CComponent> clone(CPropList* newOwner, const char* name,
                                      bool shareSharedData) const override;

    const std::string& signature() const { return signature_; }
    ComponentHandle listHandle() const { return listHandle_; }

    // Calls the function with the component-access lock left once; stores its result in
    // *pResult when pResult is not null. Reads nothing from the method after the call, which
    // may have removed it.
    void invoke(ComponentHandle hCall, TypedValue* params, uint64_t paramCount, int64_t* pResult);

    // The texts of qxMethCallS, converted by the signature, then invoke.
    void invokeWithText(ComponentHandle hCall, const char* paramText, const char* delimiters,
                        int64_t* pResult);

private:
    static std::string parseSignature(const std::string& name);

    ComponentHandle listHandle_ = 0xFFFFFFFFu;
    qxMethodFunction function_;
    std::vector<TypedValue> userData_;
    std::string signature_;
};

// True while m is a method that exists (m may be any address).
bool isLiveMethod(const CMethod* m);
// The reference counting of ComponentEventHooks: which components name which method.
void methodReferenced(const CMethod* m, CComponent& c);
void methodUnreferenced(const CMethod* m, CComponent& c);

} // namespace qx
