// White-box helpers for the component tree: a minimal component class and recorded hooks.
#pragma once

#include "TestSupport.h"

#include "tree/ComponentHooks.h"
#include "tree/DerivationHooks.h"
#include "tree/PropList.h"
#include "tree/PropListManager.h"

#include <memory>
#include <string>
#include <vector>

namespace qxtest {

// The smallest concrete component; counts its destructions.
class CTestComponent : public qx::CComponent {
public:
    explicit CTestComponent(const std::string& name, uint32_t type = ctPropInt, uint32_t flags = 3)
        : CComponent(name, type, flags) {}
    CTestComponent(const CTestComponent& src, qx::CPropList* owner, const char* name, bool share)
        : CComponent(src, owner, name) {
        setSharedData(share ? src.sharedRef()
                            : qx::SharedDataRef(new qx::CComponentSharedData(src.shared(), this)));
    }
    ~CTestComponent() override { ++destroyed; }
    std::unique_ptr<qx::CComponent> clone(qx::CPropList* owner, const char* name,
                                          bool share) const override {
        return std::make_unique<CTestComponent>(*this, owner, name, share);
    }
    static inline int destroyed = 0;
};

// Stand-ins for callback objects and methods: the tree only stores and compares them.
inline qx::CCallback* fakeCallback(int n) {
    static char storage[8][8];
    return reinterpret_cast<qx::CCallback*>(storage[n]);
}
inline qx::CMethod* fakeMethod(int n) {
    static char storage[8][8];
    return reinterpret_cast<qx::CMethod*>(storage[n]);
}

// Installs hooks that record every call as a line of text; puts the old ones back at the end.
class RecordedHooks {
public:
    RecordedHooks() {
        qx::ComponentEventHooks h;
        h.attachCallback = [](qx::CCallback& cb, qx::CComponent& c) {
            calls().push_back("attach " + c.name() + " " + cbName(&cb));
        };
        h.detachCallback = [](qx::CCallback& cb, qx::CComponent& c) {
            calls().push_back("detach " + c.name() + " " + cbName(&cb));
        };
        h.callChangeMethod = [](qx::CPropList& l, uint16_t index) {
            calls().push_back("method " + l.componentAt(index)->name());
        };
        h.fireChangeCallback = [](qx::CComponent& c, uint16_t listID) {
            calls().push_back("callback " + c.name() + " " + std::to_string(listID));
        };
        saved_ = qx::setComponentEventHooks(h);
        qx::DerivationHooks d = qx::derivationHooks();
        d.valueText = [](const qx::CComponent& c) { return "value of " + c.name(); };
        savedDerivation_ = qx::setDerivationHooks(d);
        calls().clear();
    }
    ~RecordedHooks() {
        qx::setComponentEventHooks(saved_);
        qx::setDerivationHooks(savedDerivation_);
    }
    static std::vector<std::string>& calls() {
        static std::vector<std::string> v;
        return v;
    }

private:
    static std::string cbName(const qx::CCallback* cb) {
        for (int i = 0; i < 8; ++i)
            if (cb == fakeCallback(i)) return "cb" + std::to_string(i);
        return "?";
    }
    qx::ComponentEventHooks saved_;
    qx::DerivationHooks savedDerivation_;
};

// A fresh tree for lists made directly; the tree is reset again at the end.
class TreeFixture : public ListFixture {
protected:
    void TearDown() override {
        ListFixture::TearDown();
        while (qxPropHandlingLibDone() > 0) {
        }
        qxPropHandlingLibInit();
    }
    static qx::CPropList* list(const std::string& name, size_t size = 0, uint32_t flags = 3) {
        return new qx::CPropList(name, size, flags);
    }
    // A test component registered at the end of l.
    static CTestComponent* comp(qx::CPropList* l, const std::string& name, uint32_t type = ctPropInt,
                                uint32_t flags = 3) {
        auto c = std::make_unique<CTestComponent>(name, type, flags);
        CTestComponent* raw = c.get();
        l->registerComponent(std::move(c), qx::kPosAppend);
        return raw;
    }
    // A new list registered at the end of l.
    static qx::CPropList* subList(qx::CPropList* l, const std::string& name, uint32_t flags = 3) {
        qx::CPropList* s = list(name, 0, flags);
        l->registerList(*s, qx::kPosAppend);
        return s;
    }
};

} // namespace qxtest
