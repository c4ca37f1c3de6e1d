// Callback objects: a caller's function wrapped with a copy of its user data, attached to the
// slots of components, and the process-wide table that hands out their handles.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>
#include <set>
#include <vector>

namespace qx {

class CComponent;

class CCallback {
public:
    CCallback(const CCallback&) = delete;
    CCallback& operator=(const CCallback&) = delete;
    virtual ~CCallback() = default;
    // Runs the caller's function with the component-access lock left once. Reads nothing of
    // this object after the function returns: the function may delete it.
    virtual int64_t execute(ComponentHandle h, TypedValue* records, uint64_t count) = 0;

    int kind() const { return kind_; }
    // Every component that holds this object in one of its slots.
    const std::set<CComponent*>& attached() const { return attached_; }
    void addAttached(CComponent* c) { attached_.insert(c); }
    void removeAttached(CComponent* c) { attached_.erase(c); }
    uint64_t userDataCount() const { return userData_.size(); }

    uint16_t tableIndex() const { return tableIndex_; }
    void setTableIndex(uint16_t index) { tableIndex_ = index; }

protected:
    CCallback(int kind, const TypedValue* userData, uint64_t userDataCount);

    std::vector<TypedValue> userData_;

private:
    int kind_;
    uint16_t tableIndex_ = 0xFFFF;
    std::set<CComponent*> attached_;
};

// Read (kind 1) and write (kind 2) callbacks of properties.
class CCallbackPropertyAccess final : public CCallback {
public:
    CCallbackPropertyAccess(int kind, qxPropertyAccessFunction function, const TypedValue* userData,
                            uint64_t userDataCount);
    int64_t execute(ComponentHandle hProp, TypedValue* records, uint64_t count) override;

private:
    qxPropertyAccessFunction function_;
};

// Change callbacks (kind 0) of any component.
class CCallbackComponentChanged final : public CCallback {
public:
    CCallbackComponentChanged(qxComponentChangedFunction function, const TypedValue* userData,
                              uint64_t userDataCount);
    int64_t execute(ComponentHandle hComp, TypedValue* records, uint64_t count) override;

private:
    qxComponentChangedFunction function_;
};

// The process-wide handle table; guarded by the component-access lock.
namespace callbackTable {
// Takes ownership; returns the slot index. EContainerFull (and the object freed) when full.
uint16_t add(CCallback* cb);
// The object of a handle (its low 16 bits); EInvalidInputParameter "Invalid callback handle".
CCallback& lookup(int64_t handle);
// Frees the object's slot (the object itself is not deleted).
void remove(CCallback& cb);
} // namespace callbackTable

// Detaches cb from every component and deletes it, also while its function runs.
void destroyCallback(CCallback* cb);

// Hands the tree and the properties the callback and method operations; once, at library load.
void installInterfaceHooks();

} // namespace qx
