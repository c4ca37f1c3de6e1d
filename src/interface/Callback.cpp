#include "interface/Callback.h"

#include "core/Exceptions.h"
#include "core/Library.h"
#include "interface/Method.h"
#include "property/Property.h"
#include "property/PropertyCallHooks.h"
#include "tree/ComponentHooks.h"
#include "tree/PropList.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace qx {

// ---- objects ----------------------------------------------------------------------------------

CCallback::CCallback(int kind, const TypedValue* userData, uint64_t userDataCount) : kind_(kind) {
    if (userData && userDataCount) userData_.assign(userData, userData + userDataCount);
}

CCallbackPropertyAccess::CCallbackPropertyAccess(int kind, qxPropertyAccessFunction function,
                                                 const TypedValue* userData, uint64_t userDataCount)
    : CCallback(kind, userData, userDataCount), function_(function) {}

int64_t CCallbackPropertyAccess::execute(ComponentHandle hProp, TypedValue* records, uint64_t count) {
    std::vector<TypedValue> userData = userData_;
    const qxPropertyAccessFunction function = function_;
    CompLockRelease unlocked;
    return function(hProp, kNoHandle, userData.empty() ? nullptr : userData.data(), userData.size(),
                    records, count);
}

CCallbackComponentChanged::CCallbackComponentChanged(qxComponentChangedFunction function,
                                                     const TypedValue* userData,
                                                     uint64_t userDataCount)
    : CCallback(ckOnChange, userData, userDataCount), function_(function) {}

int64_t CCallbackComponentChanged::execute(ComponentHandle hComp, TypedValue*, uint64_t) {
    const int64_t value = userData_.empty() ? 0 : userData_[0].value.i64;
    const qxComponentChangedFunction function = function_;
    CompLockRelease unlocked;
    function(hComp, value);
    return 0;
}

namespace {

// Every callback object that exists, stand-ins included: the hooks touch no object that is not
// in here.
std::unordered_set<const CCallback*>& liveCallbacks() {
    static auto* live = new std::unordered_set<const CCallback*>; // outlives static destructors
    return *live;
}
bool isLive(const CCallback* cb) { return liveCallbacks().count(cb) != 0; }

// ---- change callbacks in progress ---------------------------------------------------------------
//
// While a change callback runs, the component's slot holds a stand-in that fires nothing, so
// that the component's own changes do not call the function again. The stand-in sees whatever
// happens to the slot meanwhile (detach, another attach, the component's deletion, copies of
// the component), and the callback's deletion is recorded, so that afterwards the real object
// goes back only where the stand-in still is, and only while the object exists.

class CCallbackInFlight;

struct FireRecord {
    CComponent* component;
    CCallback* callback;
    CCallbackInFlight* standIn;
    bool callbackGone = false;
    FireRecord* prev = nullptr;
    FireRecord* next = nullptr;
};
FireRecord* g_fires = nullptr;

class CCallbackInFlight final : public CCallback {
public:
    explicit CCallbackInFlight(FireRecord& record) : CCallback(ckOnChange, nullptr, 0), record_(record) {}
    int64_t execute(ComponentHandle, TypedValue*, uint64_t) override { return 0; }
    FireRecord& record() const { return record_; }

private:
    FireRecord& record_;
};

CCallbackInFlight* asStandIn(CCallback* cb) {
    return cb->kind() == ckOnChange ? dynamic_cast<CCallbackInFlight*>(cb) : nullptr;
}

// ---- the handle table -------------------------------------------------------------------------

struct TableSlot {
    uint16_t nextFree;
    uint16_t ownIndex; // 0xFFFF while free
    CCallback* object;
};
std::vector<TableSlot>& slots() {
    static auto* table = new std::vector<TableSlot>; // never emptied, not even at shut-down
    return *table;
}
uint16_t g_freeHead = 0xFFFF;

} // namespace

uint16_t callbackTable::add(CCallback* cb) {
    std::unique_ptr<CCallback> owned(cb);
    std::vector<TableSlot>& table = slots();
    uint16_t index;
    if (g_freeHead == 0xFFFF) {
        if (table.size() >= 0xFFFF) throw EContainerFull();
        index = static_cast<uint16_t>(table.size());
        table.push_back(TableSlot{0xFFFF, index, cb});
    } else {
        index = g_freeHead;
        g_freeHead = table[index].nextFree;
        table[index] = TableSlot{0xFFFF, index, cb};
    }
    liveCallbacks().insert(cb);
    cb->setTableIndex(index);
    owned.release();
    return index;
}

CCallback& callbackTable::lookup(int64_t handle) {
    const uint16_t index = entryIndexOf(handle);
    const std::vector<TableSlot>& table = slots();
    if (index >= table.size() || !table[index].object)
        throw EInvalidInputParameter("Invalid callback handle");
    return *table[index].object;
}

void callbackTable::remove(CCallback& cb) {
    std::vector<TableSlot>& table = slots();
    const uint16_t index = cb.tableIndex();
    if (index >= table.size() || table[index].object != &cb) throw EInvalidInputData();
    table[index] = TableSlot{g_freeHead, 0xFFFF, nullptr};
    g_freeHead = index;
}

void destroyCallback(CCallback* cb) {
    for (FireRecord* r = g_fires; r; r = r->next)
        if (r->callback == cb) r->callbackGone = true;
    const int kind = cb->kind();
    while (!cb->attached().empty()) {
        CComponent* c = *cb->attached().begin();
        CCallback* held = kind == ckOnChange ? c->changeCallback()
                          : c->isProperty() ? (kind == ckOnRead
                                                   ? static_cast<CProperty*>(c)->readCallback()
                                                   : static_cast<CProperty*>(c)->writeCallback())
                                            : nullptr;
        // A component whose function for this object runs holds the stand-in; it is settled
        // when that call returns.
        if (held == cb) c->configureCallback(kind, nullptr);
        cb->removeAttached(c);
    }
    liveCallbacks().erase(cb);
    delete cb;
}

namespace {

// ---- hooks ------------------------------------------------------------------------------------

void attachHook(CCallback& cb, CComponent& c) {
    if (isLive(&cb)) cb.addAttached(&c);
}

void detachHook(CCallback& cb, CComponent& c) {
    if (!isLive(&cb)) return;
    cb.removeAttached(&c);
    if (CCallbackInFlight* standIn = asStandIn(&cb)) {
        // The component's slot leaves the stand-in: it is not the object's any more.
        FireRecord& r = standIn->record();
        if (&c == r.component && !r.callbackGone) r.callback->removeAttached(&c);
    }
}

void settle(FireRecord& r) {
    if (r.prev) r.prev->next = r.next;
    else g_fires = r.next;
    if (r.next) r.next->prev = r.prev;
    CCallbackInFlight* standIn = r.standIn;
    CCallback* back = r.callbackGone ? nullptr : r.callback;
    while (!standIn->attached().empty()) {
        CComponent* c = *standIn->attached().begin();
        standIn->removeAttached(c);
        c->setChangeCallbackSlot(back);
        if (back) back->addAttached(c);
    }
    liveCallbacks().erase(standIn);
}

void fireChangeCallbackHook(CComponent& c, uint16_t listID) {
    CCallback* cb = c.changeCallback();
    if (!cb || c.isChangeCallbackDisabled() || !isLive(cb) || asStandIn(cb)) return;
    const ComponentHandle handle = (static_cast<uint32_t>(listID) << 16) | c.entryIndex();

    FireRecord r{&c, cb, nullptr};
    CCallbackInFlight standIn(r);
    r.standIn = &standIn;
    liveCallbacks().insert(&standIn);
    standIn.addAttached(&c);
    c.setChangeCallbackSlot(&standIn);
    r.next = g_fires;
    if (g_fires) g_fires->prev = &r;
    g_fires = &r;
    try {
        cb->execute(handle, nullptr, 0);
    } catch (...) {
        settle(r);
        throw;
    }
    settle(r);
}

// The lists derived from l, directly or not, each after the lists derived from it and after the
// lists that follow it among its base's derived lists.
void derivedPostOrder(const CPropList& l, std::vector<CPropList*>& out) {
    std::vector<CPropList*> stack;
    const size_t start = out.size();
    if (l.firstDerived()) stack.push_back(l.firstDerived());
    while (!stack.empty()) {
        CPropList* d = stack.back();
        stack.pop_back();
        out.push_back(d);
        if (d->firstDerived()) stack.push_back(d->firstDerived());
        if (d->nextDerivedSibling()) stack.push_back(d->nextDerivedSibling());
    }
    std::reverse(out.begin() + static_cast<ptrdiff_t>(start), out.end());
}

void callChangeMethodHook(CPropList& list, uint16_t index) {
    if (index >= list.entryCount()) return;
    const CComponent* c = list.componentAt(index);
    CMethod* m = c ? c->changeMethod() : nullptr;
    if (!m || !isLiveMethod(m)) return;
    const ComponentHandle hCall = m->entryHandle();

    std::vector<CPropList*> lists{&list};
    derivedPostOrder(list, lists);
    // Every call runs caller code, which may delete the method or any of these lists.
    CComponentWatch watch(m);
    for (CPropList* l : lists) watch.add(l);
    for (size_t k = 1; k < watch.size(); ++k) {
        if (!watch.alive(0)) return;
        const auto* l = static_cast<const CPropList*>(watch.get(k));
        if (!l) continue;
        TypedValue record{};
        record.type = ptHandle;
        record.value.u = l->entryHandle(index);
        m->invoke(hCall, &record, 1, nullptr);
    }
}

int64_t executeAccessHook(CCallback& cb, ComponentHandle hProp, TypedValue* records, uint64_t count) {
    if (!isLive(&cb)) return 0;
    return cb.execute(hProp, records, count);
}

int64_t invokeMethodHook(CMethod& m, ComponentHandle hCall, TypedValue* records, uint64_t count) {
    if (!isLiveMethod(&m)) return 0;
    int64_t result = 0;
    m.invoke(hCall, records, count, &result);
    return result;
}

} // namespace

void installInterfaceHooks() {
    ComponentEventHooks hooks;
    hooks.attachCallback = &attachHook;
    hooks.detachCallback = &detachHook;
    hooks.callChangeMethod = &callChangeMethodHook;
    hooks.fireChangeCallback = &fireChangeCallbackHook;
    hooks.methodReferenced = &methodReferenced;
    hooks.methodUnreferenced = &methodUnreferenced;
    setComponentEventHooks(hooks);
    PropertyCallHooks callHooks;
    callHooks.executeAccess = &executeAccessHook;
    callHooks.invokeMethod = &invokeMethodHook;
    setPropertyCallHooks(callHooks);
}

} // namespace qx
