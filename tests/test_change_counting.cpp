// Every change counts in every enclosing list. The lists above a component's owner take their
// counts lazily; these tests hold the counters to what counting at once would give, through
// writes at every depth, lists that move, lists that go, and very deep nesting.
#include "TestSupport.h"

#include <string>
#include <vector>

namespace {

uint32_t counter(ComponentHandle h, int id = cpChangeCounter) {
    TypedValue out{};
    EXPECT_EQ(qxCompGetParam(h, id, nullptr, 0, &out, 1), 0) << std::hex << h;
    return out.value.u;
}

int setInt(ComponentHandle h, int v) {
    int64_t slot = v;
    ValArray va{vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &va, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}

// Holder { A { p, B { q, C { r } }, D { s } } }
struct Tree {
    ComponentHandle holder = 0, a = 0, b = 0, c = 0, d = 0;       // own handles
    ComponentHandle aE = 0, bE = 0, cE = 0, dE = 0;                // entry handles
    ComponentHandle p = 0, q = 0, r = 0, s = 0;
    std::vector<ComponentHandle> entries() const { return {aE, bE, cE, dE, p, q, r, s}; }
};

class ChangeCounting : public qxtest::ListFixture {
protected:
    ComponentHandle sub(ComponentHandle parent, const char* name, ComponentHandle* entry) {
        ComponentHandle l = create(name);
        *entry = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(parent, l, entry), 0);
        return l;
    }
    ComponentHandle prop(ComponentHandle list, const char* name) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list, name, vtInt, 1, 3, nullptr, &h), 0);
        return h;
    }
    Tree build() {
        Tree t;
        t.holder = create("Holder");
        t.a = sub(t.holder, "A", &t.aE);
        t.p = prop(t.a, "p");
        t.b = sub(t.a, "B", &t.bE);
        t.q = prop(t.b, "q");
        t.c = sub(t.b, "C", &t.cE);
        t.r = prop(t.c, "r");
        t.d = sub(t.a, "D", &t.dE);
        t.s = prop(t.d, "s");
        return t;
    }
};

// Two equal trees take the same steps; one has its counters read after every step, the other
// only at the end. Reading settles the lazy counts, so both must end with the same numbers.
TEST_F(ChangeCounting, CountersReadLateEqualCountersReadAtEveryStep) {
    Tree eager = build(), lazy = build();
    using Step = void (*)(const Tree&, int);
    const Step steps[] = {
        [](const Tree& t, int i) { setInt(t.r, i); },
        [](const Tree& t, int i) { setInt(t.q, i); setInt(t.r, i + 1); },
        [](const Tree& t, int i) { setInt(t.s, i); setInt(t.p, i); },
        // C moves from B to D: what it counted while in B stays counted in B.
        [](const Tree& t, int) {
            ASSERT_EQ(qxPropListMoveEntries(t.bE, t.dE, 1, 1, 0xFFFF, 1), 0);
        },
        [](const Tree& t, int i) { setInt(t.r, i + 7); },
        // A new list below D, written, then deleted with what it holds.
        [](const Tree& t, int i) {
            ComponentHandle e = 0xFFFF, l = 0, h = 0xFFFF;
            ASSERT_EQ(qxPropListCreate(&l, "E", 0, 3), 0);
            ASSERT_EQ(qxPropListRegisterList(t.d, l, &e), 0);
            ASSERT_EQ(qxPropListRegisterProp(l, "u", vtInt, 1, 3, nullptr, &h), 0);
            setInt(h, i);
            setInt(h, i + 1);
            ASSERT_EQ(qxPropListDelete(l), 0);
        },
        [](const Tree& t, int i) { setInt(t.s, i + 3); },
        // B goes with q: A keeps what B counted.
        [](const Tree& t, int) { ASSERT_EQ(qxPropListRemoveComp(t.bE), 0); },
        [](const Tree& t, int i) { setInt(t.r, i + 9); setInt(t.p, i + 9); },
    };
    std::vector<ComponentHandle> alive = eager.entries();
    int i = 1;
    for (Step step : steps) {
        step(eager, i);
        step(lazy, i);
        ASSERT_FALSE(HasFatalFailure());
        for (ComponentHandle h : eager.entries())
            if ((h & 0xFFFF0000u) != (eager.bE & 0xFFFF0000u) || h == eager.bE) {
                TypedValue out{};
                qxCompGetParam(h, cpChangeCounter, nullptr, 0, &out, 1); // settles, result unused
            }
        ++i;
    }
    // B and q are gone; C and r live on in D.
    const std::vector<std::pair<ComponentHandle, ComponentHandle>> pairs = {
        {eager.aE, lazy.aE}, {eager.dE, lazy.dE}, {eager.p, lazy.p}, {eager.s, lazy.s}};
    for (const auto& [e, l] : pairs) {
        EXPECT_EQ(counter(e), counter(l)) << std::hex << e;
        EXPECT_EQ(counter(e, cpAttributeChangeCounter), counter(l, cpAttributeChangeCounter)) << std::hex << e;
    }
    // A has counted every write below it.
    EXPECT_GE(counter(lazy.aE), 12u);
}

TEST_F(ChangeCounting, EachWriteCountsOnceInEveryEnclosingList) {
    Tree t = build();
    const uint32_t a0 = counter(t.aE), b0 = counter(t.bE), c0 = counter(t.cE), d0 = counter(t.dE);
    setInt(t.r, 1);
    EXPECT_EQ(counter(t.cE), c0 + 1);
    setInt(t.r, 2);
    setInt(t.r, 3);
    EXPECT_EQ(counter(t.aE), a0 + 3);
    EXPECT_EQ(counter(t.bE), b0 + 3);
    EXPECT_EQ(counter(t.cE), c0 + 3);
    EXPECT_EQ(counter(t.dE), d0);
    setInt(t.r, 3); // the same value: no change
    EXPECT_EQ(counter(t.aE), a0 + 3);
}

TEST_F(ChangeCounting, DeepChainCountsInItsOutermostList) {
    // Deep enough that counting each change in every enclosing list at once would take minutes.
    const int depth = 20000;
    const ComponentHandle holder = create("Holder");
    ComponentHandle top = 0, topEntry = 0xFFFF;
    ASSERT_EQ(qxPropListCreate(&top, "top", 0, 3), 0);
    ASSERT_EQ(qxPropListRegisterList(holder, top, &topEntry), 0);
    const uint32_t before = counter(topEntry);
    ComponentHandle cur = top;
    for (int i = 0; i < depth; ++i) {
        ComponentHandle l = 0, e = 0xFFFF;
        ASSERT_EQ(qxPropListCreate(&l, ("L" + std::to_string(i)).c_str(), 0, 3), 0);
        ASSERT_EQ(qxPropListRegisterList(cur, l, &e), 0);
        cur = l;
    }
    ComponentHandle leaf = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(cur, "leaf", vtInt, 1, 3, nullptr, &leaf), 0);
    setInt(leaf, 5);
    const uint32_t after = counter(topEntry);
    // Each registration counts in every list above it, and so does the write.
    EXPECT_EQ(after - before, static_cast<uint32_t>(depth + 2));
    EXPECT_EQ(qxPropListDelete(top), 0);
}

} // namespace
