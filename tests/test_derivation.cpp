// Derived lists (shared entries, copy on write, defaults, changes carried down), clones and the
// update of one list from another.
#include "TestSupport.h"

#include "core/Exceptions.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

ComponentHandle entry(ComponentHandle list, uint16_t index) { return (list & 0xFFFF0000u) | index; }

qx::CPropList& listOf(ComponentHandle h) { return *qx::listManager().getList(h); }
qx::CComponent* compAt(ComponentHandle h) {
    qx::CPropList& l = listOf(h);
    const uint16_t i = static_cast<uint16_t>(h);
    return i < l.entryCount() ? l.componentAt(i) : nullptr;
}

class Derivation : public qxtest::ListFixture {
protected:
    ComponentHandle prop(ComponentHandle list, const char* name, int32_t value = 0, int flags = 3,
                         uint16_t position = 0xFFFF) {
        ComponentHandle h = position;
        EXPECT_EQ(qxPropListRegisterProp(list, name, vtInt, 1, flags, nullptr, &h), 0) << name;
        if (value != 0) {
            EXPECT_EQ(setInt(h, value, 1), 0);
        }
        return h;
    }
    ComponentHandle sub(ComponentHandle parent, const char* name) {
        ComponentHandle l = create(name);
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(parent, l, &h), 0);
        return l; // its own handle
    }
    static int setInt(ComponentHandle h, int32_t v, int64_t force = 0) {
        uint64_t slot = static_cast<uint32_t>(v);
        ValArray a{vtInt, 0, 1, &slot};
        return qxPropSetVal(h, &a, 0, 1, nullptr, 0, force);
    }
    static int32_t getInt(ComponentHandle h) {
        uint64_t slot = 0;
        ValArray a{vtInt, 0, 1, &slot};
        EXPECT_EQ(qxPropGetVal(h, &a, 0), 0);
        return static_cast<int32_t>(slot);
    }
    static ComponentHandle derive(ComponentHandle base, const char* name = nullptr) {
        ComponentHandle h = 0;
        EXPECT_EQ(qxPropListDerive(&h, base, name), 0);
        return h;
    }
    static ComponentHandle cloneOf(ComponentHandle src, const char* name = nullptr) {
        ComponentHandle h = 0;
        EXPECT_EQ(qxPropListClone(&h, src, name), 0);
        return h;
    }
    // The list's own handle of the sub-list at entry index of list.
    static ComponentHandle subAt(ComponentHandle list, uint16_t index) {
        return static_cast<qx::CPropList*>(compAt(entry(list, index)))->ownHandle();
    }
    static bool shares(ComponentHandle derived, ComponentHandle base, uint16_t index) {
        return compAt(entry(derived, index)) == compAt(entry(base, index));
    }
};

TEST_F(Derivation, DerivedListTakesNameSharesDataAndEntries) {
    const ComponentHandle base = create("Camera", 0);
    const ComponentHandle gain = prop(base, "Gain", 5);
    prop(base, "Forced", 3, 3 | cfAlwaysForceClone);
    ComponentHandle meth = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterMethod(base, "Run@v", reinterpret_cast<void*>(+[](ComponentHandle, ComponentHandle, const TypedValue*, size_t, TypedValue*, size_t) -> int64_t { return 0; }), nullptr, 0, 3, &meth), 0);
    ComponentHandle h = 0x0004; // an empty entry at 3, then one more property
    ASSERT_EQ(qxPropListRegisterProp(base, "Late", vtInt, 1, 3, nullptr, &h), 0);
    listOf(base).setUserText("user");
    listOf(base).setContentDescriptor("Camera settings");

    const ComponentHandle named = derive(base, "Copy");
    const ComponentHandle unnamed = derive(base);
    EXPECT_EQ(listOf(named).name(), "Copy");
    EXPECT_EQ(listOf(unnamed).name(), "Camera");
    // Newest at the head of the base's chain.
    EXPECT_EQ(listOf(base).firstDerived(), &listOf(unnamed));
    EXPECT_EQ(listOf(unnamed).nextDerivedSibling(), &listOf(named));

    qx::CPropList& d = listOf(named);
    EXPECT_EQ(&d.shared(), &listOf(base).shared());
    EXPECT_EQ(d.entryCount(), 5u);
    EXPECT_EQ(d.userText(), "user");
    EXPECT_EQ(d.contentDescriptor(), "Camera settings");
    EXPECT_EQ(d.owner(), nullptr);
    EXPECT_TRUE(shares(named, base, 0));                            // a property
    EXPECT_FALSE(shares(named, base, 1));                           // always cloned
    EXPECT_EQ(compAt(entry(named, 1))->owner(), &d);
    EXPECT_NE(&compAt(entry(named, 1))->shared(), &compAt(entry(base, 1))->shared());
    EXPECT_TRUE(shares(named, base, 2));                            // a method
    EXPECT_EQ(compAt(entry(named, 3)), nullptr);                    // empty stays empty
    EXPECT_TRUE(shares(named, base, 4));
    EXPECT_EQ(d.findComponent("Late"), entry(named, 4));
    EXPECT_EQ(getInt(entry(named, static_cast<uint16_t>(gain))), 5);

    // Null handle pointers and unknown lists.
    EXPECT_EQ(qxPropListDerive(nullptr, base, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListClone(nullptr, base, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    ComponentHandle out = 0;
    EXPECT_EQ(qxPropListDerive(&out, 0x0123FFFF, nullptr), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_EQ(qxPropListClone(&out, 0x0123FFFF, nullptr), PROPHANDLING_LIST_ID_INVALID);
}

TEST_F(Derivation, WriteCopiesOnceAndRestoreSharesAgain) {
    const ComponentHandle base = create("Base");
    const ComponentHandle gain = prop(base, "Gain", 5);
    const ComponentHandle d = derive(base);
    const ComponentHandle dGain = entry(d, static_cast<uint16_t>(gain));
    qx::CPropList& dl = listOf(d);

    EXPECT_TRUE(dl.isEntryDefault(0));
    ASSERT_EQ(setInt(dGain, 7), 0);
    EXPECT_EQ(getInt(gain), 5);
    EXPECT_EQ(getInt(dGain), 7);
    qx::CComponent* copy = compAt(dGain);
    EXPECT_EQ(copy->owner(), &dl);
    EXPECT_EQ(copy->entryIndex(), 0);
    EXPECT_EQ(&copy->shared(), &compAt(gain)->shared()); // attributes stay the base's
    EXPECT_FALSE(dl.isEntryDefault(0));
    EXPECT_FALSE(dl.isDefault());

    // A later write goes to the same copy; base changes no longer reach the list.
    ASSERT_EQ(setInt(dGain, 8), 0);
    EXPECT_EQ(compAt(dGain), copy);
    ASSERT_EQ(setInt(gain, 6), 0);
    EXPECT_EQ(getInt(dGain), 8);

    dl.restoreDefault(0, qx::kWriteNormal);
    EXPECT_TRUE(shares(d, base, 0));
    EXPECT_EQ(getInt(dGain), 6);
    EXPECT_TRUE(dl.isEntryDefault(0));
    ASSERT_EQ(setInt(gain, 9), 0);
    EXPECT_EQ(getInt(dGain), 9);
    // Restoring a shared entry again changes nothing.
    dl.restoreDefault(0, qx::kWriteNormal);
    EXPECT_TRUE(shares(d, base, 0));
    EXPECT_THROW(dl.restoreDefault(5, qx::kWriteNormal), std::out_of_range);
}

TEST_F(Derivation, ReadOnlyPropertyIsNotCopiedUnlessForced) {
    const ComponentHandle base = create("Base");
    const ComponentHandle ro = prop(base, "ReadOnly", 4, cfReadAccess);
    const ComponentHandle d = derive(base);
    const ComponentHandle dRo = entry(d, static_cast<uint16_t>(ro));

    struct Case {
        const char* what;
        int (*write)(ComponentHandle);
    } cases[] = {
        {"set", [](ComponentHandle h) { return setInt(h, 1); }},
        {"remove", [](ComponentHandle h) { return qxPropRemoveVal(h, 0, 0); }},
        {"dictionary", [](ComponentHandle h) { return qxPropRegisterTranslationEntry(h, "one", 1, 0); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.write(dRo), PROPHANDLING_NO_WRITE_RIGHTS) << c.what;
        EXPECT_TRUE(shares(d, base, 0)) << c.what;
    }
    // Without force a restore leaves it alone; forced, the write copies.
    listOf(d).restoreDefault(0, qx::kWriteNormal);
    ASSERT_EQ(setInt(dRo, 2, 1), 0);
    EXPECT_FALSE(shares(d, base, 0));
    listOf(d).restoreDefault(0, qx::kWriteNormal);
    EXPECT_FALSE(shares(d, base, 0));
    listOf(d).restoreDefault(0, qx::kWriteForced);
    EXPECT_TRUE(shares(d, base, 0));
    EXPECT_EQ(getInt(dRo), 4);
}

TEST_F(Derivation, WriteLookupFailuresThroughDerivedList) {
    const ComponentHandle base = create("Base");
    const ComponentHandle s = sub(base, "Sub");
    (void)s;
    const ComponentHandle d = derive(base);
    struct Case {
        ComponentHandle h;
        int code;
    } cases[] = {
        {entry(d, 0), PROPHANDLING_NOT_A_PROPERTY},        // a sub-list
        {entry(d, 1), PROPHANDLING_COMPONENT_ID_INVALID},  // beyond the entries
        {entry(d, 0xFFFF), PROPHANDLING_COMPONENT_ID_INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(setInt(c.h, 1), c.code) << std::hex << c.h;
}

TEST_F(Derivation, ForcedClonesAreCopiedAtDerivationAndRestoreTheirDefault) {
    const ComponentHandle base = create("Base");
    const ComponentHandle forced = prop(base, "Forced", 3, 3 | cfAlwaysForceClone);
    uint64_t def = 10;
    ValArray limit{vtInt, 0, 1, &def};
    ASSERT_EQ(qxPropSetVal(forced, &limit, qx::kLimitDefault, 1, nullptr, 0, 0), 0);
    const ComponentHandle d = derive(base);
    const ComponentHandle dForced = entry(d, 0);
    ASSERT_EQ(setInt(forced, 4), 0);
    EXPECT_EQ(getInt(dForced), 3);

    // The copy has its own shared data, so the base keeps the flag only while it is alone.
    qx::CComponent* b = compAt(forced);
    EXPECT_THROW(b->shared().setFlag(cfAlwaysForceClone, false, b), qx::ENoWriteRights);
    EXPECT_THROW(compAt(dForced)->shared().setFlag(cfAlwaysForceClone, false, compAt(dForced)),
                 qx::ENoWriteRights);

    ASSERT_EQ(setInt(dForced, 1), 0);
    listOf(d).restoreDefault(0, qx::kWriteNormal);
    EXPECT_EQ(getInt(dForced), 10);
    EXPECT_EQ(compAt(dForced)->owner(), &listOf(d));
    EXPECT_EQ(getInt(forced), 4);
}

TEST_F(Derivation, MoveEntriesIsRefusedForListsInDerivation) {
    const ComponentHandle base = create("Base");
    const ComponentHandle s = sub(base, "Sub");
    prop(s, "A");
    const ComponentHandle other = create("Other");
    const ComponentHandle target = sub(other, "Target");
    prop(target, "T");
    const ComponentHandle d = derive(base);
    // Entry handles of the sub-lists: base's (taking part as a base) and d's (derived).
    EXPECT_EQ(qxPropListMoveEntries(entry(base, 0), entry(other, 0), 0, 0, 0xFFFF, 1),
              PROPHANDLING_UNSUPPORTED_OPERATION);
    EXPECT_EQ(qxPropListMoveEntries(entry(d, 0), entry(other, 0), 0, 0, 0xFFFF, 1),
              PROPHANDLING_UNSUPPORTED_OPERATION);
    EXPECT_EQ(qxPropListMoveEntries(entry(other, 0), entry(d, 0), 0, 0, 0xFFFF, 1),
              PROPHANDLING_UNSUPPORTED_OPERATION);
    EXPECT_EQ(listOf(s).componentCount(), 1u);
}

// Base B with sub-list S; D1 and D2 derived from B, E derived from D1.
class DerivationTree : public Derivation {
protected:
    void SetUp() override {
        Derivation::SetUp();
        b = create("B");
        p = prop(b, "P", 1);
        s = sub(b, "S");
        q = prop(s, "Q", 2);
        d1 = derive(b, "D1");
        d2 = derive(b, "D2");
        e = derive(d1, "E");
    }
    ComponentHandle b = 0, p = 0, s = 0, q = 0, d1 = 0, d2 = 0, e = 0;
};

TEST_F(DerivationTree, SubListsAreDerivedAndOwnedByTheDerivedList) {
    for (ComponentHandle l : {d1, d2, e}) {
        qx::CPropList& sl = listOf(subAt(l, 1));
        EXPECT_EQ(sl.owner(), &listOf(l));
        EXPECT_EQ(sl.entryIndex(), 1);
        EXPECT_NE(sl.listID(), listOf(s).listID());
        EXPECT_EQ(getInt(entry(sl.ownHandle(), 0)), 2);
    }
    EXPECT_EQ(listOf(subAt(d1, 1)).derivedFrom(), &listOf(s));
    EXPECT_EQ(listOf(subAt(e, 1)).derivedFrom(), &listOf(subAt(d1, 1)));
}

TEST_F(DerivationTree, CopiesAtEachLevelAreHandedDownAndTakenBack) {
    const ComponentHandle eS = subAt(e, 1), d1S = subAt(d1, 1);
    ASSERT_EQ(setInt(entry(d1S, 0), 20), 0); // D1's copy reaches E, which shares it
    EXPECT_EQ(getInt(entry(eS, 0)), 20);
    EXPECT_TRUE(shares(eS, d1S, 0));
    EXPECT_EQ(getInt(q), 2);
    EXPECT_EQ(getInt(entry(subAt(d2, 1), 0)), 2);

    ASSERT_EQ(setInt(entry(eS, 0), 30), 0); // E's own copy
    EXPECT_EQ(getInt(entry(d1S, 0)), 20);
    ASSERT_EQ(setInt(entry(d1S, 0), 21), 0);
    EXPECT_EQ(getInt(entry(eS, 0)), 30);

    listOf(eS).restoreDefault(0, qx::kWriteNormal); // E shares D1's copy again
    EXPECT_EQ(getInt(entry(eS, 0)), 21);
    listOf(d1).restoreDefault(1, qx::kWriteNormal); // the whole sub-list of D1, reaching E
    EXPECT_TRUE(shares(d1S, s, 0));
    EXPECT_TRUE(shares(eS, s, 0));
    EXPECT_EQ(getInt(entry(eS, 0)), 2);
    EXPECT_TRUE(listOf(d1S).isDefault());
    EXPECT_TRUE(listOf(d1).isDefault());
}

TEST_F(DerivationTree, RegistrationReachesEveryDerivedList) {
    ComponentHandle late = 5;
    ASSERT_EQ(qxPropListRegisterProp(b, "Late", vtInt, 1, 3, nullptr, &late), 0);
    for (ComponentHandle l : {d1, d2, e}) {
        EXPECT_EQ(listOf(l).entryCount(), 6u);
        EXPECT_TRUE(shares(l, b, 5)) << listOf(l).name();
        EXPECT_EQ(listOf(l).findComponent("Late"), entry(l, 5));
    }
    // A registered sub-list is derived for each list from its own base's copy.
    const ComponentHandle t = create("T");
    prop(t, "X", 9);
    ComponentHandle h = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(b, t, &h), 0);
    const uint16_t ti = static_cast<uint16_t>(h);
    EXPECT_EQ(listOf(subAt(d1, ti)).derivedFrom(), &listOf(t));
    EXPECT_EQ(listOf(subAt(d2, ti)).derivedFrom(), &listOf(t));
    EXPECT_EQ(listOf(subAt(e, ti)).derivedFrom(), &listOf(subAt(d1, ti)));
    EXPECT_EQ(getInt(entry(subAt(e, ti), 0)), 9);
    EXPECT_EQ(listOf(e).findComponent("T"), entry(e, ti));

    // Registration in a sub-list of the base reaches the derived sub-lists too.
    prop(s, "R", 4);
    EXPECT_EQ(getInt(entry(subAt(e, 1), 1)), 4);
}

TEST_F(DerivationTree, ListWithItsOwnEntryKeepsItAndItsSiblingsStillTakeTheBase) {
    LogCapture log;
    // D2, the newer, heads B's chain and D1 follows it. D2 gets a component of its own at
    // index 2, then B registers one there.
    ComponentHandle own = 2;
    ASSERT_EQ(qxPropListRegisterProp(d2, "Own", vtInt, 1, 3, nullptr, &own), 0);
    ComponentHandle h = 2;
    ASSERT_EQ(qxPropListRegisterProp(b, "New", vtInt, 1, 3, nullptr, &h), 0);
    EXPECT_EQ(compAt(entry(d2, 2))->name(), "Own");
    EXPECT_EQ(listOf(d2).findComponent("New"), 0xFFFFFFFFu);
    EXPECT_TRUE(shares(d1, b, 2)); // the later sibling
    EXPECT_TRUE(shares(e, b, 2));
    EXPECT_EQ(log.text().find("occupied"), std::string::npos); // its own entry is no fault

    // A name that a derived list has elsewhere is not entered twice.
    ComponentHandle dup = 10;
    ASSERT_EQ(qxPropListRegisterProp(d1, "Twice", vtInt, 1, 3, nullptr, &dup), 0);
    ComponentHandle again = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(b, "Twice", vtInt, 1, 3, nullptr, &again), 0);
    EXPECT_EQ(listOf(d1).findComponent("Twice"), dup);
    EXPECT_EQ(listOf(d2).findComponent("Twice"), entry(d2, static_cast<uint16_t>(again)));
    EXPECT_NE(log.text().find("qx::CPropList::repairDependencyTree: ERROR! Component Twice already "
                              "registered in list D1.\n"),
              std::string::npos);
}

TEST_F(DerivationTree, RemovalReachesEveryDerivedListFirst) {
    ASSERT_EQ(setInt(entry(d2, 0), 11), 0); // D2's copy goes with the base's entry
    ASSERT_EQ(qxPropListRemoveComp(p), 0);
    for (ComponentHandle l : {d1, d2, e}) {
        EXPECT_EQ(compAt(entry(l, 0)), nullptr) << listOf(l).name();
        EXPECT_EQ(listOf(l).findComponent("P"), 0xFFFFFFFFu);
    }
    const ComponentHandle eS = subAt(e, 1);
    ASSERT_EQ(qxPropListRemoveComp(entry(b, 1)), 0); // the sub-list: derived sub-lists go too
    EXPECT_EQ(qxIsPropListValid(eS), 0);
    EXPECT_EQ(listOf(e).entryCount(), 0u);
}

TEST_F(DerivationTree, DeletingTheBaseDeletesEveryDerivedList) {
    const std::vector<ComponentHandle> gone{d1, d2, e, subAt(d1, 1), subAt(d2, 1), subAt(e, 1)};
    ASSERT_EQ(setInt(entry(e, 0), 3), 0);
    ASSERT_EQ(qxPropListDelete(b), 0);
    for (ComponentHandle h : gone) {
        EXPECT_EQ(qxIsPropListValid(h), 0) << std::hex << h;
        EXPECT_EQ(setInt(entry(h, 0), 1), PROPHANDLING_LIST_ID_INVALID);
    }
    EXPECT_EQ(qxIsPropListValid(s), 0);
}

TEST_F(DerivationTree, DeletingADerivedListLeavesTheBaseAndSiblings) {
    ASSERT_EQ(setInt(entry(d1, 0), 3), 0);
    ASSERT_EQ(qxPropListDelete(d1), 0);
    EXPECT_EQ(qxIsPropListValid(e), 0);
    EXPECT_EQ(listOf(b).firstDerived(), &listOf(d2));
    EXPECT_EQ(listOf(d2).nextDerivedSibling(), nullptr);
    EXPECT_EQ(getInt(p), 1);
    EXPECT_EQ(getInt(entry(d2, 0)), 1);
    EXPECT_EQ(listOf(s).firstDerived(), &listOf(subAt(d2, 1)));
}

TEST_F(DerivationTree, ChangesInTheBaseReachTheListsThatShareTheProperty) {
    ASSERT_EQ(setInt(entry(d2, 0), 5), 0); // D2 (head of B's chain) has its own copy
    auto counters = [&] {
        std::vector<uint32_t> c;
        for (ComponentHandle l : {d1, d2, e}) c.push_back(listOf(l).changeCounter());
        return c;
    };
    const std::vector<uint32_t> before = counters();
    ASSERT_EQ(setInt(p, 42), 0);
    const std::vector<uint32_t> after = counters();
    EXPECT_EQ(after[0], before[0] + 1); // D1, a later sibling of D2, shares P
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2] + 1);
    EXPECT_EQ(getInt(entry(e, 0)), 42);

    // With propagate (a limit change) the list with its copy hears of it too.
    uint64_t mx = 100;
    ValArray limit{vtInt, 0, 1, &mx};
    ASSERT_EQ(qxPropSetVal(p, &limit, qx::kLimitMax, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(listOf(d2).changeCounter(), after[1] + 1);
}

TEST_F(DerivationTree, EntryDefaultState) {
    uint64_t def = 7;
    ValArray limit{vtInt, 0, 1, &def};
    ComponentHandle withDefault = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(b, "WithDefault", vtInt, 1, 3, nullptr, &withDefault), 0);
    ASSERT_EQ(qxPropSetVal(withDefault, &limit, qx::kLimitDefault, 1, nullptr, 0, 0), 0);
    ASSERT_EQ(setInt(entry(d1, 0), 9), 0);
    const uint16_t wd = static_cast<uint16_t>(withDefault);
    const struct {
        ComponentHandle list;
        uint16_t index;
        bool expected;
    } cases[] = {
        {b, 0, false},      // a list without base
        {d2, 0, true},      // shares the base's property
        {d1, 0, false},     // its own copy
        {e, 0, true},       // shares what its base D1 holds, D1's copy
        {d2, wd, false},    // a Default limit: the property's own answer
        {d1, 0xFFF0, false} // beyond the entries
    };
    for (const auto& c : cases)
        EXPECT_EQ(listOf(c.list).isEntryDefault(c.index), c.expected)
            << listOf(c.list).name() << " " << c.index;
    ASSERT_EQ(qxPropListRemoveComp(entry(d2, 0)), 0);
    EXPECT_FALSE(listOf(d2).isEntryDefault(0)); // empty
}

TEST_F(Derivation, CloneIsDeepAndIndependent) {
    const ComponentHandle src = create("Src");
    const ComponentHandle p = prop(src, "P", 1);
    const ComponentHandle s = sub(src, "S");
    prop(s, "Q", 2);
    qx::CPropList& sl = listOf(src);
    sl.setDisplayName("Source");
    sl.setDocumentation("docs");
    sl.shared().setSharedUserData(77, &sl);
    sl.setUserData(5);

    const ComponentHandle c = cloneOf(src, "Clone");
    qx::CPropList& cl = listOf(c);
    EXPECT_EQ(cl.name(), "Clone");
    EXPECT_EQ(listOf(cloneOf(src)).name(), "Src");
    EXPECT_NE(&cl.shared(), &sl.shared());
    EXPECT_EQ(cl.shared().client(), &cl);
    EXPECT_EQ(cl.shared().displayName(), "Source");
    EXPECT_EQ(cl.shared().documentation(), "docs");
    EXPECT_EQ(cl.shared().changeCounter(), 2u);
    EXPECT_EQ(cl.shared().sharedUserData(), 0);
    EXPECT_EQ(cl.userData(), 5);
    EXPECT_EQ(cl.derivedFrom(), nullptr);
    EXPECT_EQ(sl.firstDerived(), nullptr);

    const ComponentHandle cs = subAt(c, 1);
    EXPECT_NE(cs & 0xFFFF0000u, s & 0xFFFF0000u);
    EXPECT_EQ(listOf(cs).owner(), &cl);
    EXPECT_EQ(getInt(entry(cs, 0)), 2);
    ASSERT_EQ(setInt(entry(cs, 0), 3), 0);
    ASSERT_EQ(setInt(p, 4), 0);
    EXPECT_EQ(getInt(entry(s, 0)), 2);
    EXPECT_EQ(getInt(entry(c, 0)), 1);
    EXPECT_NE(&compAt(entry(c, 0))->shared(), &compAt(p)->shared());
    // Deleting the source leaves the clone whole.
    ASSERT_EQ(qxPropListDelete(src), 0);
    EXPECT_EQ(getInt(entry(cs, 0)), 3);
    EXPECT_EQ(cl.findComponent("S"), entry(c, 1));
}

TEST_F(Derivation, CloneOfADerivedListOwnsEverything) {
    const ComponentHandle base = create("Base");
    prop(base, "P", 1);
    const ComponentHandle d = derive(base);
    const ComponentHandle c = cloneOf(d);
    EXPECT_EQ(compAt(entry(c, 0))->owner(), &listOf(c));
    ASSERT_EQ(qxPropListDelete(base), 0);
    EXPECT_EQ(getInt(entry(c, 0)), 1);
}

// A property and its shared data are one allocation; a copy sharing the data keeps it (and the
// allocation) alive when the property goes first, and a property with callbacks, format, limits
// and dictionary hands all of them to both kinds of copy.
TEST_F(Derivation, CopiesKeepWhatTheyShareWhenTheSourceGoesFirst) {
    struct Case {
        const char* what;
        uint32_t type;
        const char* format;
    };
    const Case cases[] = {{"int", vtInt, "%d units"}, {"text", vtString, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<qx::CProperty> src =
            qx::CProperty::create(c.type, "Src", 2, cfReadAccess | cfWriteAccess, c.format);
        if (c.type == vtInt) {
            uint64_t max = 10;
            src->setLimitVal(qx::kWriteNormal, ValArray{vtInt, 0, 1, &max}, qx::kLimitMax);
            src->registerTranslationEntry("ten", 10);
        }
        src->setUserData(42);
        std::unique_ptr<qx::CComponent> sharing = src->clone(nullptr, "Sharing", true);
        std::unique_ptr<qx::CComponent> own = src->clone(nullptr, "Own", false);
        const std::string format = src->formatString();
        src.reset();

        auto& s = static_cast<qx::CProperty&>(*sharing);
        auto& o = static_cast<qx::CProperty&>(*own);
        for (const qx::CProperty* p : {&s, &o}) {
            EXPECT_EQ(p->formatString(), format) << p->name();
            EXPECT_EQ(p->userData(), 42) << p->name();
            EXPECT_EQ(p->valCount(), 2u) << p->name();
        }
        EXPECT_EQ(o.shared().client(), &o);
        EXPECT_EQ(s.shared().client(), nullptr); // no dangling pointer to the source
        EXPECT_NE(&o.shared(), &s.shared());
        if (c.type == vtInt) {
            for (const qx::CProperty* p : {&s, &o}) {
                ASSERT_NE(p->propShared().limit(qx::kLimitMax), nullptr) << p->name();
                EXPECT_EQ(*p->propShared().limit(qx::kLimitMax), 10u) << p->name();
                EXPECT_EQ(p->propShared().findTranslationByName("ten"), 0) << p->name();
            }
            // Only the client changes attributes: the sharing copy still may not.
            uint64_t max = 20;
            EXPECT_THROW(s.setLimitVal(qx::kWriteNormal, ValArray{vtInt, 0, 1, &max}, qx::kLimitMax),
                         qx::ENoWriteRights);
            EXPECT_NO_THROW(o.setLimitVal(qx::kWriteNormal, ValArray{vtInt, 0, 1, &max}, qx::kLimitMax));
            EXPECT_EQ(*s.propShared().limit(qx::kLimitMax), 10u);
        }
        sharing.reset(); // the last reference: the allocation of Src goes now
        EXPECT_EQ(o.name(), "Own");
    }
}

TEST_F(Derivation, UpdateCopiesValuesAndReportsTheUserDataOfEqualOnes) {
    const ComponentHandle dst = create("Dst"), src = create("Src");
    const ComponentHandle a = prop(dst, "A", 1), b = prop(dst, "B", 2);
    prop(src, "A", 10);
    prop(src, "B", 2);
    sub(dst, "Sub");          // faces a property in src: skipped
    prop(src, "NotAList", 3);
    compAt(a)->setUserData(0x10);
    compAt(b)->setUserData(0x4);

    unsigned long long result = 99;
    ASSERT_EQ(qxPropListUpdateWithList(dst, src, &result), 0);
    EXPECT_EQ(result, 0x4u); // B was equal already; A was written
    EXPECT_EQ(getInt(a), 10);
    EXPECT_EQ(listOf(dst).entryCount(), 3u);

    ASSERT_EQ(qxPropListUpdateWithList(dst, src, &result), 0);
    EXPECT_EQ(result, 0x14u);

    EXPECT_EQ(qxPropListUpdateWithList(dst, src, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListUpdateWithList(0x0123FFFF, src, &result), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_EQ(qxPropListUpdateWithList(dst, 0x0123FFFF, &result), PROPHANDLING_LIST_ID_INVALID);
}

TEST_F(Derivation, UpdateRecursesAndGivesDerivedListsCopies) {
    const ComponentHandle base = create("Base");
    const ComponentHandle ro = prop(base, "RO", 1, cfReadAccess);
    const ComponentHandle s = sub(base, "S");
    prop(s, "Q", 2);
    const ComponentHandle d = derive(base);
    const ComponentHandle src = create("Src");
    prop(src, "RO", 5);
    const ComponentHandle ss = sub(src, "S");
    prop(ss, "Q", 6);

    unsigned long long result = 1;
    ASSERT_EQ(qxPropListUpdateWithList(d, src, &result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(getInt(entry(d, 0)), 5); // read-only is no obstacle to an update
    EXPECT_EQ(getInt(ro), 1);
    EXPECT_EQ(getInt(entry(subAt(d, 1), 0)), 6);
    EXPECT_EQ(getInt(entry(s, 0)), 2);
    // Same list, same components: nothing to do.
    ASSERT_EQ(qxPropListUpdateWithList(d, d, &result), 0);
    EXPECT_EQ(result, 0u);
}

TEST_F(Derivation, PartWayFailureTakesDownWhatWasBuilt) {
    LogCapture log;
    const ComponentHandle base = create("Base");
    const ComponentHandle s1 = sub(base, "S1");
    sub(s1, "S11");
    prop(base, "P", 1);
    const ComponentHandle other = create("Other");
    // Fill the table: 65535 lists alive.
    std::vector<ComponentHandle> filler;
    for (;;) {
        ComponentHandle h = 0;
        if (qxPropListCreate(&h, "Filler", 0, 3) != 0) break;
        filler.push_back(h);
    }
    const size_t full = qx::listManager().listCount();
    ASSERT_EQ(full, 65535u);
    // Two IDs free, three needed (the list and two levels of sub-lists).
    ASSERT_EQ(qxPropListDelete(filler[10]), 0);
    ASSERT_EQ(qxPropListDelete(filler[20]), 0);
    ComponentHandle h = 0x12345678;
    log.clear();
    EXPECT_EQ(qxPropListDerive(&h, base, "D"), PROPHANDLING_CANT_ALLOCATE_LIST);
    EXPECT_EQ(qxPropListClone(&h, base, "C"), PROPHANDLING_CANT_ALLOCATE_LIST);
    EXPECT_EQ(h, 0x12345678u);
    EXPECT_NE(log.text().find("Cannot allocate a new list until an old one has been deleted"),
              std::string::npos);
    EXPECT_EQ(qx::listManager().listCount(), full - 2);
    EXPECT_EQ(listOf(base).firstDerived(), nullptr);
    EXPECT_EQ(listOf(s1).firstDerived(), nullptr);
    // The freed IDs come back in the order they were freed.
    ComponentHandle again = 0;
    ASSERT_EQ(qxPropListCreate(&again, "Again", 0, 3), 0);
    EXPECT_EQ(again, filler[20]);

    // Registering a sub-list in a base with derived lists needs a derived copy per derived list.
    ASSERT_EQ(qxPropListDelete(again), 0);
    ASSERT_EQ(qxPropListDelete(filler[30]), 0); // three free, all taken by the derivation
    const ComponentHandle d = derive(base, "D");
    EXPECT_EQ(listOf(d).entryCount(), 2u);
    ComponentHandle pos = 0xFFFF;
    EXPECT_EQ(qxPropListRegisterList(base, other, &pos), PROPHANDLING_CANT_ALLOCATE_LIST);
    EXPECT_EQ(listOf(other).owner(), nullptr);
    EXPECT_EQ(listOf(base).entryCount(), 2u);
    EXPECT_EQ(listOf(d).entryCount(), 2u);
    ASSERT_EQ(qxPropListDelete(filler[50]), 0);
    ASSERT_EQ(qxPropListRegisterList(base, other, &pos), 0);
    EXPECT_EQ(listOf(subAt(d, 2)).derivedFrom(), &listOf(other));
    EXPECT_EQ(qx::listManager().listCount(), full);
}

// Random sequences of tree operations, each followed by a check of the invariants that every
// later operation relies on; the sanitizer build watches the memory.
TEST_F(Derivation, RandomSequencesKeepTheTreeConsistent) {
    std::mt19937 rng(12345);
    std::vector<ComponentHandle> lists;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto alive = [&] {
        std::vector<ComponentHandle> out;
        for (ComponentHandle l : lists)
            if (qxIsPropListValid(l)) out.push_back(l);
        lists = out;
        return out;
    };
    lists.push_back(create("R0"));
    int names = 0;
    for (int step = 0; step < 3000; ++step) {
        if (alive().empty()) lists.push_back(create("Fresh"));
        const std::vector<ComponentHandle> live = alive();
        const ComponentHandle l = live[pick(live.size())];
        qx::CPropList& L = listOf(l);
        const uint16_t index = L.entryCount() ? static_cast<uint16_t>(pick(L.entryCount())) : 0;
        const std::string name = "N" + std::to_string(names++);
        switch (pick(9)) {
        case 0: lists.push_back(derive(l)); break;
        case 1: {
            ComponentHandle h = 0;
            if (qxPropListClone(&h, l, nullptr) == 0) lists.push_back(h);
            break;
        }
        case 2: setInt(entry(l, index), step); break;
        case 3:
            if (index < L.entryCount()) L.restoreDefault(index, qx::kWriteForced);
            break;
        case 4: {
            ComponentHandle h = pick(2) ? 0xFFFF : index;
            qxPropListRegisterProp(l, name.c_str(), vtInt, 1, pick(4) ? 3 : 3 | cfAlwaysForceClone,
                                   nullptr, &h);
            break;
        }
        case 5: {
            ComponentHandle s = 0, h = 0xFFFF;
            if (qxPropListCreate(&s, name.c_str(), 0, 3) == 0 && qxPropListRegisterList(l, s, &h) == 0)
                lists.push_back(s);
            else if (qxIsPropListValid(s))
                qxPropListDelete(s);
            break;
        }
        case 6: qxPropListRemoveComp(entry(l, index)); break;
        case 7:
            if (pick(4) == 0) qxPropListDelete(l);
            break;
        case 8: {
            const ComponentHandle other = live[pick(live.size())];
            unsigned long long r = 0;
            qxPropListUpdateWithList(l, other, &r);
            break;
        }
        }
        // Invariants: owned components know their place, names find their entries, derived
        // lists are linked both ways, shared components are owned by a base up the chain.
        for (ComponentHandle h : alive()) {
            qx::CPropList& x = listOf(h);
            size_t named = 0;
            for (size_t i = 0; i < x.entryCount(); ++i) {
                const qx::CComponent* c = x.componentAt(i);
                if (!c) continue;
                ++named;
                ASSERT_EQ(x.findComponent(c->name()), x.entryHandle(static_cast<uint16_t>(i)));
                if (c->owner() == &x) {
                    ASSERT_EQ(c->entryIndex(), i);
                } else {
                    bool found = false;
                    for (const qx::CPropList* up = x.derivedFrom(); up && !found; up = up->derivedFrom())
                        found = c->owner() == up;
                    ASSERT_TRUE(found) << x.name() << " " << i;
                }
            }
            ASSERT_EQ(named, x.componentCount());
            for (const qx::CPropList* d = x.firstDerived(); d; d = d->nextDerivedSibling())
                ASSERT_EQ(d->derivedFrom(), &x);
        }
    }
}

} // namespace

namespace {

class DerivationTeardown : public qxtest::ListFixture {};

// A list derived from B that sits inside another list derived from B goes when that list goes;
// deleting B must not visit it again.
TEST_F(DerivationTeardown, ADerivedListInsideAnotherDerivedListOfTheSameBase) {
    const ComponentHandle base = create("Base", 0, 3);
    ComponentHandle p = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(base, "P", vtInt, 1, 3, nullptr, &p), 0);
    ComponentHandle d1 = 0, d2 = 0, d3 = 0;
    ASSERT_EQ(qxPropListDerive(&d1, base, "D1"), 0);
    ASSERT_EQ(qxPropListDerive(&d2, base, "D2"), 0);
    ASSERT_EQ(qxPropListDerive(&d3, base, "D3"), 0);
    ComponentHandle entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(d1, d2, &entry), 0);
    entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(d1, d3, &entry), 0);
    EXPECT_EQ(qxPropListDelete(base), 0);
    for (ComponentHandle h : {base, d1, d2, d3}) EXPECT_EQ(qxIsPropListValid(h), 0);
}

} // namespace

namespace {

// Removing an entry from a base whose derived list holds, at that index, another derived list of
// the same base: that list goes with its owner and must not be visited afterwards.
TEST_F(DerivationTeardown, RemovalReachesADerivedListHeldByAnotherOne) {
    const ComponentHandle base = create("Base", 1, 3);
    ComponentHandle d1 = 0, d2 = 0;
    ASSERT_EQ(qxPropListDerive(&d1, base, "D1"), 0);
    ASSERT_EQ(qxPropListDerive(&d2, base, "D2"), 0);
    ComponentHandle at = 0; // entry 0 of D1
    ASSERT_EQ(qxPropListRegisterList(d1, d2, &at), 0);
    ComponentHandle p = 0; // entry 0 of the base: D1 keeps its own entry there
    ASSERT_EQ(qxPropListRegisterProp(base, "P", vtInt, 1, 3, nullptr, &p), 0);
    EXPECT_EQ(qxPropListRemoveComp(p), 0);
    EXPECT_EQ(qxIsPropListValid(d2), 0); // went with D1's entry
    EXPECT_EQ(qxIsPropListValid(d1), 1);
}

} // namespace
