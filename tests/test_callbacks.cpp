// Callback objects and their handles, attaching and detaching, read and write callbacks,
// validation and change methods, and what caller functions may do to the tree while they run.
#include "TestSupport.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

// What the change functions saw, and what they do next.
struct Seen {
    ComponentHandle h;
    int64_t value;
};
std::vector<Seen> g_changes;
std::function<void(ComponentHandle)> g_onChange;

void changed(ComponentHandle h, int64_t value) {
    g_changes.push_back({h, value});
    if (g_onChange) g_onChange(h);
}

struct Access {
    ComponentHandle h, hList;
    std::vector<TypedValue> userData, records;
};
std::vector<Access> g_access;
std::function<int64_t(ComponentHandle, TypedValue*, size_t)> g_onAccess;

int64_t access(ComponentHandle h, ComponentHandle hList, TypedValue* ud, size_t udCount,
               TypedValue* p, size_t n) {
    g_access.push_back({h, hList, std::vector<TypedValue>(ud, ud + udCount),
                        std::vector<TypedValue>(p, p + n)});
    return g_onAccess ? g_onAccess(h, p, n) : 0;
}

class Callbacks : public qxtest::ListFixture {
public: // the case tables below act through these
    void SetUp() override {
        ListFixture::SetUp();
        g_changes.clear();
        g_onChange = nullptr;
        g_access.clear();
        g_onAccess = nullptr;
        list_ = create("Cam", 0, 3);
    }
    void TearDown() override {
        g_onChange = nullptr;
        g_onAccess = nullptr;
        for (int64_t cb : callbacks_) qxCompDeleteCallback(cb);
        ListFixture::TearDown();
    }
    ComponentHandle prop(const char* name, ComponentHandle list = 0) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list ? list : list_, name, vtInt, 1, 3, nullptr, &h), 0);
        return h;
    }
    ComponentHandle method(const char* name, void* fn) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterMethod(list_, name, fn, nullptr, 0, 3, &h), 0);
        return h;
    }
    int64_t onChange(const TypedValue* ud = nullptr, size_t n = 0) {
        int64_t cb = -1;
        EXPECT_EQ(qxCompCreateFeatureChangedCallback(&changed, ud, n, &cb), 0);
        callbacks_.push_back(cb);
        return cb;
    }
    int64_t onAccess(int kind) {
        int64_t cb = -1;
        EXPECT_EQ(qxCompCreateCallback(kind, &access, nullptr, 0, &cb), 0);
        callbacks_.push_back(cb);
        return cb;
    }
    // Deleted by the test itself: not deleted again at the end.
    void forget(int64_t cb) { std::erase(callbacks_, cb); }
    static int set(ComponentHandle h, int value) {
        int64_t v = value; // slots are 8 bytes
        ValArray a{vtInt, 0, 1, &v};
        return qxPropSetVal(h, &a, 0, 1, nullptr, 0, 0);
    }
    static int get(ComponentHandle h, int* v) {
        int64_t slot = 0;
        ValArray a{vtInt, 0, 1, &slot};
        const int rc = qxPropGetVal(h, &a, 0);
        *v = static_cast<int>(slot);
        return rc;
    }

    ComponentHandle list_ = 0;
    std::vector<int64_t> callbacks_;
};

TEST_F(Callbacks, CreationChecksKindsAndHandsOutHandles) {
    LogCapture log;
    int64_t h = 0;
    for (int kind : {0, 3, -1}) {
        EXPECT_EQ(qxCompCreateCallback(kind, &access, nullptr, 0, &h), -2029);
        EXPECT_NE(log.text().find("Unsupported callback type(" + std::to_string(kind) + ")"),
                  std::string::npos);
    }
    EXPECT_EQ(qxCompCreateCallback(1, nullptr, nullptr, 0, &h), -2029);
    EXPECT_EQ(qxCompCreateCallback(1, &access, nullptr, 0, nullptr), -2029);
    EXPECT_EQ(qxCompCreateFeatureChangedCallback(nullptr, nullptr, 0, &h), -2029);
    EXPECT_EQ(qxCompCreateFeatureChangedCallback(&changed, nullptr, 0, nullptr), -2029);

    const int64_t write = onAccess(2), read = onAccess(1), change = onChange();
    EXPECT_EQ(write >> 16, 2);
    EXPECT_EQ(read >> 16, 1);
    EXPECT_EQ(change >> 16, 0);
    // The last freed index is the next one handed out, whatever kind it held.
    ASSERT_EQ(qxCompDeleteCallback(read), 0);
    forget(read);
    const int64_t again = onChange();
    EXPECT_EQ(again, read & 0xFFFF);
    ASSERT_EQ(qxCompDeleteCallback(write), 0);
    forget(write);
    ASSERT_EQ(qxCompDeleteCallback(again), 0);
    forget(again);
    EXPECT_EQ(onChange(), read & 0xFFFF);
    EXPECT_EQ(onChange(), write & 0xFFFF);

    // Unknown handles; only the low 16 bits count.
    log.clear();
    EXPECT_EQ(qxCompDeleteCallback(0xFFFE), -2029);
    EXPECT_NE(log.text().find("Invalid callback handle"), std::string::npos);
}

TEST_F(Callbacks, AFullTableGivesMinusOne) {
    LogCapture log;
    std::vector<int64_t> made;
    int64_t h = 0;
    int rc = 0;
    while ((rc = qxCompCreateFeatureChangedCallback(&changed, nullptr, 0, &h)) == 0) made.push_back(h);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("Can't store any more data"), std::string::npos);
    EXPECT_EQ(qxCompCreateCallback(1, &access, nullptr, 0, &h), -1);
    for (int64_t m : made) ASSERT_EQ(qxCompDeleteCallback(m), 0);
    // Room again.
    EXPECT_EQ(qxCompCreateFeatureChangedCallback(&changed, nullptr, 0, &h), 0);
    EXPECT_EQ(qxCompDeleteCallback(h), 0);
}

TEST_F(Callbacks, AttachAndDetachRules) {
    LogCapture log;
    const ComponentHandle p = prop("Gain");
    ComponentHandle sub = create("Sub", 0, 3), entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(list_, sub, &entry), 0);
    const int64_t read = onAccess(1), change = onChange();

    EXPECT_EQ(qxCompAttachCallback(entry, read), PROPHANDLING_NOT_A_PROPERTY);
    EXPECT_EQ(qxCompDetachCallback(entry, read), PROPHANDLING_IMPLEMENTATION_MISSING);
    EXPECT_NE(log.text().find("Invalid/Unsupported callback type(1) passed to function "
                              "qx::CComponent::configureCallback"),
              std::string::npos);
    int64_t gone = -1;
    ASSERT_EQ(qxCompCreateFeatureChangedCallback(&changed, nullptr, 0, &gone), 0);
    ASSERT_EQ(qxCompDeleteCallback(gone), 0);
    EXPECT_EQ(qxCompAttachCallback(p, gone), -2029);
    EXPECT_EQ(qxCompAttachCallback(0x7FFF0000, change), PROPHANDLING_LIST_ID_INVALID);

    // A change callback goes on any component; twice is once.
    ASSERT_EQ(qxCompAttachCallback(entry, change), 0);
    ASSERT_EQ(qxCompAttachCallback(p, change), 0);
    ASSERT_EQ(qxCompAttachCallback(p, change), 0);
    ASSERT_EQ(set(p, 5), 0);
    ASSERT_EQ(g_changes.size(), 1u);
    EXPECT_EQ(g_changes[0].h, p);
    EXPECT_EQ(g_changes[0].value, 0); // no user data
    // Detaching empties the slot of that kind, whichever object it holds.
    const int64_t other = onChange();
    ASSERT_EQ(qxCompDetachCallback(p, other), 0);
    ASSERT_EQ(set(p, 6), 0);
    EXPECT_EQ(g_changes.size(), 1u);
    // Deleting a callback empties every slot holding it.
    const ComponentHandle q = prop("Offset"), r = prop("Zoom");
    for (ComponentHandle c : {p, q, r}) ASSERT_EQ(qxCompAttachCallback(c, other), 0);
    ASSERT_EQ(qxCompDeleteCallback(other), 0);
    forget(other);
    for (ComponentHandle c : {p, q, r}) ASSERT_EQ(set(c, 9), 0);
    EXPECT_EQ(g_changes.size(), 1u);
    // Deleting the components does not delete the callback.
    ASSERT_EQ(qxPropListRemoveComp(p), 0);
    EXPECT_EQ(qxCompAttachCallback(q, change), 0);
}

TEST_F(Callbacks, ChangeCallbacksSeeUserDataAndDoNotHearTheirOwnChanges) {
    TypedValue ud[2] = {};
    ud[0].value.i64 = 0x123456789LL;
    const int64_t cb = onChange(ud, 2);
    const ComponentHandle a = prop("A"), b = prop("B");
    ASSERT_EQ(qxCompAttachCallback(a, cb), 0);
    ASSERT_EQ(qxCompAttachCallback(b, cb), 0);
    // A's function changes A (not heard again) and B (heard).
    g_onChange = [&](ComponentHandle h) {
        if (h == a) {
            EXPECT_EQ(set(a, 100), 0);
            EXPECT_EQ(set(b, 100), 0);
        }
    };
    ASSERT_EQ(set(a, 1), 0);
    ASSERT_EQ(g_changes.size(), 2u);
    EXPECT_EQ(g_changes[0].h, a);
    EXPECT_EQ(g_changes[0].value, 0x123456789LL);
    EXPECT_EQ(g_changes[1].h, b);
    int v = 0;
    ASSERT_EQ(get(a, &v), 0);
    EXPECT_EQ(v, 100);
    // Afterwards the callback is back in its slot.
    g_onChange = nullptr;
    ASSERT_EQ(set(a, 2), 0);
    EXPECT_EQ(g_changes.size(), 3u);
}

TEST_F(Callbacks, WhatAChangeFunctionDoesToItsCallbackOrComponentHolds) {
    // Each case changes A once with the function doing something, then changes A again and
    // counts the calls. Under the address sanitizer every case also shows nothing freed is used.
    struct Case {
        const char* what;
        std::function<void(Callbacks&, ComponentHandle, int64_t&)> act;
        size_t callsAfterSecondChange;
    };
    const Case cases[] = {
        {"nothing", [](Callbacks&, ComponentHandle, int64_t&) {}, 2},
        {"detaches it",
         [](Callbacks&, ComponentHandle a, int64_t& cb) { EXPECT_EQ(qxCompDetachCallback(a, cb), 0); }, 1},
        {"deletes it",
         [](Callbacks& t, ComponentHandle, int64_t& cb) {
             EXPECT_EQ(qxCompDeleteCallback(cb), 0);
             t.forget(cb);
             cb = -1;
         },
         1},
        {"attaches it again",
         [](Callbacks&, ComponentHandle a, int64_t& cb) { EXPECT_EQ(qxCompAttachCallback(a, cb), 0); }, 2},
        {"attaches another",
         [](Callbacks& t, ComponentHandle a, int64_t& cb) {
             cb = t.onChange(); // the first stays alive, unattached
             EXPECT_EQ(qxCompAttachCallback(a, cb), 0);
         },
         2},
        {"removes the component",
         [](Callbacks&, ComponentHandle a, int64_t&) { EXPECT_EQ(qxPropListRemoveComp(a), 0); }, 1},
        {"deletes the list",
         [](Callbacks& t, ComponentHandle, int64_t&) { EXPECT_EQ(qxPropListDelete(t.list_), 0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!qxIsPropListValid(list_)) list_ = create("Cam", 0, 3);
        const ComponentHandle a = prop(("A" + std::to_string(&c - cases)).c_str());
        int64_t cb = onChange();
        const int64_t first = cb;
        ASSERT_EQ(qxCompAttachCallback(a, cb), 0);
        g_changes.clear();
        bool once = true;
        g_onChange = [&](ComponentHandle) {
            if (once) {
                once = false;
                c.act(*this, a, cb);
            }
        };
        ASSERT_EQ(set(a, 1), 0);
        g_onChange = nullptr;
        set(a, 2); // fails when the component is gone
        EXPECT_EQ(g_changes.size(), c.callsAfterSecondChange);
        // The objects that are left can still be deleted (they hold no dangling components).
        if (cb != -1 && cb != first) {
            ASSERT_EQ(qxCompDeleteCallback(first), 0);
            forget(first);
        }
    }
}

// Writes that grow or shrink the value array notify before they are done: a change function
// that removes a property then must not leave the write working on freed memory (the address
// sanitizer shows it).
TEST_F(Callbacks, AChangeFunctionRemovingAPropertyInTheMiddleOfAWriteEndsTheWrite) {
    struct Case {
        const char* what;
        unsigned type, flags;
        // Makes the second property (src) where the case needs one; returns the call's code.
        std::function<int(ComponentHandle p, ComponentHandle src, ComponentHandle lists[2])> act;
        bool removesSource;
    };
    const Case cases[] = {
        {"a write past the end", vtInt, 3,
         [](ComponentHandle p, ComponentHandle, ComponentHandle*) {
             int64_t v[3] = {1, 2, 3};
             ValArray a{vtInt, 0, 3, v};
             return qxPropSetVal(p, &a, 0, 1, nullptr, 0, 0);
         },
         false},
        {"removing a value", vtInt, 3,
         [](ComponentHandle p, ComponentHandle, ComponentHandle*) { return qxPropRemoveVal(p, 0, 0); }, false},
        {"binary data past the end", vtString, 3 | cfContainsBinaryData,
         [](ComponentHandle p, ComponentHandle, ComponentHandle*) {
             static const char bytes[] = "abcd";
             uint64_t block = reinterpret_cast<uintptr_t>(bytes);
             ValArray a{vtString, 0, 1, &block};
             TypedValue size{};
             size.type = ptUInt;
             size.value.u = 4;
             return qxPropSetVal(p, &a, 1, 2, &size, 1, 0);
         },
         false},
        {"an update from a longer source", vtInt, 3,
         [](ComponentHandle, ComponentHandle, ComponentHandle* lists) {
             unsigned long long result = 0;
             return qxPropListUpdateWithList(lists[0], lists[1], &result);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComponentHandle lists[2] = {create("Dst", 0, 3), create("Src", 0, 3)};
        ComponentHandle subs[2];
        for (int i = 0; i < 2; ++i) {
            const ComponentHandle sub = create("Sub", 0, 3);
            subs[i] = sub;
            ComponentHandle at = 0xFFFF;
            ASSERT_EQ(qxPropListRegisterList(lists[i], sub, &at), 0);
        }
        ComponentHandle p = 0xFFFF, src = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterProp(subs[0], "V", c.type, c.type == vtString ? 1 : 3, c.flags, nullptr, &p), 0);
        ASSERT_EQ(qxPropListRegisterProp(subs[1], "V", c.type, 4, c.flags, nullptr, &src), 0);
        int64_t four[4] = {1, 2, 3, 4};
        ValArray a{vtInt, 0, 4, four};
        if (c.type == vtInt) {
            ASSERT_EQ(qxPropSetVal(src, &a, 0, 1, nullptr, 0, 0), 0);
        }
        if (c.type == vtInt && std::string(c.what) == "a write past the end") {
            // Back to one value, so that the write grows the array.
            ASSERT_EQ(qxPropRemoveVal(p, 2, 0), 0);
            ASSERT_EQ(qxPropRemoveVal(p, 1, 0), 0);
        }
        const ComponentHandle victim = c.removesSource ? src : p;
        ASSERT_EQ(qxCompAttachCallback(p, onChange()), 0);
        bool once = true;
        g_onChange = [&](ComponentHandle) {
            if (once) {
                once = false;
                EXPECT_EQ(qxPropListRemoveComp(victim), 0);
            }
        };
        c.act(p, src, lists); // its code may tell of the removal or not: the write ends either way
        g_onChange = nullptr;
        EXPECT_FALSE(once);
        int64_t slot = 0;
        ValArray one{vtInt, 0, 1, &slot};
        EXPECT_NE(qxPropGetVal(victim, &one, 0), 0); // gone
        for (ComponentHandle l : lists) EXPECT_EQ(qxPropListDelete(l), 0);
    }
}

TEST_F(Callbacks, ReadCallbacksRunBeforeEveryReadAndMayWriteTheProperty) {
    const ComponentHandle p = prop("Temp");
    ASSERT_EQ(set(p, 20), 0);
    const int64_t read = onAccess(1);
    ASSERT_EQ(qxCompAttachCallback(p, read), 0);
    g_onAccess = [&](ComponentHandle h, TypedValue*, size_t) -> int64_t {
        EXPECT_EQ(set(h, 21), 0); // the lock is left: the callback refreshes the value
        return 1;                 // not used
    };
    int v = 0;
    ASSERT_EQ(get(p, &v), 0);
    EXPECT_EQ(v, 21);
    ASSERT_EQ(g_access.size(), 1u);
    EXPECT_EQ(g_access[0].h, p);
    EXPECT_EQ(g_access[0].hList, 0xFFFFFFFFu);
    ASSERT_EQ(g_access[0].records.size(), 1u);
    EXPECT_EQ(g_access[0].records[0].type, unsigned{ptInt});
    EXPECT_EQ(g_access[0].records[0].value.i, 20);
    char text[16];
    ASSERT_EQ(qxPropGetValAsString(p, nullptr, text, sizeof text, 0), 0);
    EXPECT_EQ(g_access.size(), 2u);
    // Limits are read without the callback.
    int64_t slot = 0;
    ValArray lim{vtInt, 0, 1, &slot};
    qxPropGetVal(p, &lim, plMax);
    EXPECT_EQ(g_access.size(), 2u);

    // A callback that removes values or the property itself ends the read with an error.
    ComponentHandle arr = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(list_, "Arr", vtInt, 3, 3, nullptr, &arr), 0);
    ASSERT_EQ(qxCompAttachCallback(arr, read), 0);
    g_onAccess = [&](ComponentHandle h, TypedValue*, size_t) -> int64_t {
        qxPropRemoveVal(h, 2, 0);
        return 0;
    };
    int64_t three[3];
    ValArray all{vtInt, 0, 3, three};
    EXPECT_EQ(qxPropGetVal(arr, &all, 0), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    g_onAccess = [&](ComponentHandle h, TypedValue*, size_t) -> int64_t {
        qxPropListRemoveComp(h);
        return 0;
    };
    EXPECT_EQ(get(p, &v), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(get(p, &v), PROPHANDLING_COMPONENT_ID_INVALID); // the entry is empty now
}

int64_t g_validatorResult = 0;
std::vector<TypedValue> g_validatorSeen;
ComponentHandle g_validatorCall = 0;
int64_t validator(ComponentHandle hCall, ComponentHandle, TypedValue*, size_t, TypedValue* p, size_t n) {
    g_validatorCall = hCall;
    g_validatorSeen.assign(p, p + n);
    return g_validatorResult;
}

TEST_F(Callbacks, WriteCallbacksAndValidationMethodsJudgeNewValues) {
    LogCapture log;
    const ComponentHandle p = prop("Gain");
    const ComponentHandle m = method("Check@i", reinterpret_cast<void*>(&validator));
    ASSERT_EQ(qxCompRegisterCallback(p, m, 2), 0);
    g_validatorResult = 1;
    EXPECT_EQ(set(p, 7), PROPHANDLING_PROP_VALIDATION_FAILED);
    EXPECT_NE(log.text().find("The assigned value doesn't pass the validation test for property 'Gain'"),
              std::string::npos);
    EXPECT_EQ(g_validatorCall, p);
    ASSERT_EQ(g_validatorSeen.size(), 1u);
    EXPECT_EQ(g_validatorSeen[0].type, unsigned{ptInt});
    EXPECT_EQ(g_validatorSeen[0].value.i, 7);
    int v = -1;
    ASSERT_EQ(get(p, &v), 0);
    EXPECT_EQ(v, 0); // nothing stored
    int64_t seven = 7;
    ValArray a{vtInt, 0, 1, &seven};
    EXPECT_EQ(qxPropValidateVal(p, &a), PROPHANDLING_PROP_VALIDATION_FAILED);
    g_validatorResult = 0;
    EXPECT_EQ(set(p, 7), 0);
    // Texts reach the judge as the caller passed them.
    const char* txt = "8";
    ValArray t{vtString, 0, 1, &txt};
    ASSERT_EQ(qxPropSetVal(p, &t, 0, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(g_validatorSeen[0].type, unsigned{ptString});

    // A write callback is asked instead of the method; only its low 32 bits count.
    const int64_t write = onAccess(2);
    ASSERT_EQ(qxCompAttachCallback(p, write), 0);
    g_validatorResult = 1;
    g_onAccess = [](ComponentHandle, TypedValue*, size_t) -> int64_t { return int64_t{1} << 32; };
    EXPECT_EQ(set(p, 9), 0);
    g_onAccess = [](ComponentHandle, TypedValue*, size_t) -> int64_t { return -1; };
    EXPECT_EQ(set(p, 10), PROPHANDLING_PROP_VALIDATION_FAILED);
    ASSERT_EQ(get(p, &v), 0);
    EXPECT_EQ(v, 9);
    // Limits are written without asking.
    EXPECT_EQ(qxPropSetVal(p, &a, plMax, 1, nullptr, 0, 0), 0);
    // A judge that removes the property fails the write instead of storing into it.
    g_onAccess = [](ComponentHandle h, TypedValue*, size_t) -> int64_t {
        qxPropListRemoveComp(h);
        return 0;
    };
    EXPECT_EQ(set(p, 1), PROPHANDLING_COMPONENT_ID_INVALID);
}

ComponentHandle g_changeMethodCall = 0;
std::vector<ComponentHandle> g_changeMethodArgs;
std::function<void()> g_changeMethodAct;
int64_t changeMethod(ComponentHandle hCall, ComponentHandle, TypedValue*, size_t, TypedValue* p, size_t n) {
    g_changeMethodCall = hCall;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(p[i].type, unsigned{ptHandle});
        g_changeMethodArgs.push_back(p[i].value.u);
    }
    if (g_changeMethodAct) g_changeMethodAct();
    return 0;
}

TEST_F(Callbacks, ChangeMethodsAndRegistrationRules) {
    LogCapture log;
    g_changeMethodArgs.clear();
    g_changeMethodAct = nullptr;
    const ComponentHandle p = prop("Gain");
    const ComponentHandle m = method("OnChange@v", reinterpret_cast<void*>(&changeMethod));
    EXPECT_EQ(qxCompRegisterCallback(p, m, 1), PROPHANDLING_IMPLEMENTATION_MISSING);
    EXPECT_NE(log.text().find("Invalid callback type(1) passed for registration. OnRead/OnWrite "
                              "callbacks should no longer be passed to this function."),
              std::string::npos);
    EXPECT_EQ(qxCompRegisterCallback((list_ & 0xFFFF0000u) | 0x50, m, 2), PROPHANDLING_COMPONENT_ID_INVALID);
    ComponentHandle sub = create("Sub", 0, 3), entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(list_, sub, &entry), 0);
    EXPECT_EQ(qxCompRegisterCallback(entry, m, 2), PROPHANDLING_IMPLEMENTATION_MISSING);
    EXPECT_EQ(qxCompRegisterCallback(m, p, 0), PROPHANDLING_NOT_A_METHOD);

    ASSERT_EQ(qxCompRegisterCallback(p, m, 0), 0);
    g_changeMethodArgs.clear();
    ASSERT_EQ(set(p, 3), 0);
    EXPECT_EQ(g_changeMethodCall, m);
    EXPECT_EQ(g_changeMethodArgs, std::vector<ComponentHandle>{p});
    ASSERT_EQ(set(p, 3), 0); // no change: no call
    EXPECT_EQ(g_changeMethodArgs.size(), 1u);

    // A change method that removes its property: nothing of it is touched afterwards.
    g_changeMethodAct = [&] { qxPropListRemoveComp(p); };
    EXPECT_EQ(set(p, 4), 0);
    g_changeMethodAct = nullptr;

    // A method removed while registered is never called again.
    const ComponentHandle q = prop("Zoom");
    ASSERT_EQ(qxCompRegisterCallback(q, m, 0), 0);
    ASSERT_EQ(qxCompRegisterCallback(q, m, 2), 0);
    ASSERT_EQ(qxPropListRemoveComp(m), 0);
    g_changeMethodArgs.clear();
    ASSERT_EQ(set(q, 5), 0);
    EXPECT_TRUE(g_changeMethodArgs.empty());
}

TEST_F(Callbacks, CallerFunctionsRunWithTheLockLeft) {
    const ComponentHandle p = prop("Gain");
    const int64_t cb = onChange();
    ASSERT_EQ(qxCompAttachCallback(p, cb), 0);
    bool otherThreadGotIn = false;
    g_onChange = [&](ComponentHandle) {
        auto other = std::async(std::launch::async, [] { return qxIsPropListValid(0); });
        otherThreadGotIn = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    ASSERT_EQ(set(p, 1), 0);
    EXPECT_TRUE(otherThreadGotIn);
}

// ---- features ---------------------------------------------------------------------------------

class Features : public qxtest::ListFixture {
protected:
    ComponentHandle prop(ComponentHandle list, const char* name) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list, name, vtString, 1, 3, nullptr, &h), 0);
        return h;
    }
};

TEST_F(Features, SelectionNeedsForceOneOwnerAndNewPairs) {
    LogCapture log;
    const ComponentHandle l = create("Setting"), other = create("Other");
    const ComponentHandle channel = prop(l, "Channel"), gain = prop(l, "Gain"), x = prop(other, "X");
    EXPECT_EQ(qxCompAddSelectedFeature(channel, gain, 0), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(qxCompAddSelectingFeature(gain, channel, 0), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(qxCompAddSelectedFeature(channel, x, 1), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_NE(log.text().find("A component can only select features having the same owner! 'Channel' "
                              "is owned by 'Setting' while the feature it shall select('X') is "
                              "owned by 'Other'"),
              std::string::npos);
    ASSERT_EQ(qxCompAddSelectedFeature(channel, gain, 1), 0);
    log.clear();
    EXPECT_EQ(qxCompAddSelectedFeature(channel, gain, 1), PROPHANDLING_COMPONENT_ALREADY_REGISTERED);
    EXPECT_NE(log.text().find("'Gain'"), std::string::npos);
    EXPECT_EQ(qxCompAddSelectingFeature(gain, channel, 1), PROPHANDLING_COMPONENT_ALREADY_REGISTERED);
    EXPECT_EQ(qxCompAddSelectedFeature(0xFFFE0000u, gain, 1), PROPHANDLING_LIST_ID_INVALID);

    size_t n = 0;
    ASSERT_EQ(qxCompGetSelectingFeatures(gain, 0, nullptr, &n), 0);
    EXPECT_EQ(n, 1u);
    ComponentHandle got = 0;
    n = 1;
    ASSERT_EQ(qxCompGetSelectingFeatures(gain, 0, &got, &n), 0);
    EXPECT_EQ(got, channel);
}

TEST_F(Features, ReadingHonoursIndexAndCapacity) {
    LogCapture log;
    const ComponentHandle l = create("L");
    const ComponentHandle s = prop(l, "S");
    std::vector<ComponentHandle> f;
    for (const char* name : {"F1", "F2", "F3"}) {
        f.push_back(prop(l, name));
        ASSERT_EQ(qxCompAddSelectedFeature(s, f.back(), 1), 0);
    }
    struct Case {
        int index;
        size_t capacity;
        int rc;
        std::vector<ComponentHandle> expected; // then 0 in the unused slots
    } cases[] = {
        {0, 3, 0, {f[0], f[1], f[2]}},
        {0, 2, 0, {f[0], f[1], 0}},
        {1, 3, 0, {f[1], f[2], 0}},
        {2, 1, 0, {f[2], 0, 0}},
        {0, 0, 0, {0, 0, 0}},
        {-1, 3, -2029, {0, 0, 0}},
        {3, 3, -2029, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ComponentHandle out[3] = {0, 0, 0};
        size_t n = c.capacity;
        EXPECT_EQ(qxCompGetSelectedFeatures(s, c.index, out, &n), c.rc) << c.index;
        EXPECT_EQ(n, c.rc ? c.capacity : 3u) << c.index; // unchanged after a failure
        EXPECT_EQ(std::vector<ComponentHandle>(out, out + 3), c.expected) << c.index;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("Invalid input parameters: 'index' must not be smaller than 0(is: -1)"),
              std::string::npos);
    EXPECT_NE(text.find("Invalid input parameters: 'index' must not be greater of equal then the "
                        "number of selected features(is: 3, max: 2)"),
              std::string::npos);
    // Without an array only the count is reported, whatever the index; no count is an error.
    size_t n = 0;
    EXPECT_EQ(qxCompGetSelectedFeatures(s, 99, nullptr, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(qxCompGetSelectedFeatures(s, 0, nullptr, nullptr), -2029);
    EXPECT_NE(log.text().find("Invalid input parameters: 'pFeatureCount' is invalid"), std::string::npos);
    // No features: every index is accepted.
    ComponentHandle out = 0;
    n = 1;
    EXPECT_EQ(qxCompGetSelectedFeatures(f[0], 7, &out, &n), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(Features, TheSelectingPathOfAFailureStopsOnACycle) {
    LogCapture log;
    const ComponentHandle l = create("Setting");
    const ComponentHandle a = prop(l, "A");
    ComponentHandle b = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(l, "B", vtInt, 1, 3, nullptr, &b), 0);
    int64_t ten = 10;
    ValArray max{vtInt, 0, 1, &ten};
    ASSERT_EQ(qxPropSetVal(b, &max, plMax, 1, nullptr, 0, 0), 0);
    const char* left = "Left";
    ValArray v{vtString, 0, 1, &left};
    ASSERT_EQ(qxPropSetVal(a, &v, 0, 1, nullptr, 0, 0), 0);
    ASSERT_EQ(qxCompAddSelectedFeature(a, b, 1), 0);
    ASSERT_EQ(qxCompAddSelectedFeature(b, a, 1), 0); // a cycle
    log.clear();
    int64_t big = 20;
    ValArray tooLarge{vtInt, 0, 1, &big};
    EXPECT_EQ(qxPropSetVal(b, &tooLarge, 0, 1, nullptr, 0, 0), PROPHANDLING_PROP_VAL_TOO_LARGE);
    EXPECT_NE(log.text().find(". Full feature path: 'Setting/B', selecting path: '[A(=Left)]B'"),
              std::string::npos)
        << log.text();
    // Removing the selector leaves a stale index behind: it must not be read.
    ASSERT_EQ(qxPropListRemoveComp(a), 0);
    log.clear();
    EXPECT_EQ(qxPropSetVal(b, &tooLarge, 0, 1, nullptr, 0, 0), PROPHANDLING_PROP_VAL_TOO_LARGE);
    EXPECT_NE(log.text().find("value(10) for property B"), std::string::npos) << log.text();
    size_t n = 1;
    ComponentHandle out = 0;
    EXPECT_EQ(qxCompGetSelectingFeatures(b, 0, &out, &n), 0);
    EXPECT_EQ(out, a); // the plain index stays
}

} // namespace
