// Registering lists in lists, finding, removing and moving entries, and deleting nested lists,
// all through the C API.
#include "TestSupport.h"

#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

constexpr ComponentHandle kNone = 0xFFFFFFFFu;

class PropLists : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        holder_ = create("Holder");
    }

    static unsigned id(ComponentHandle h) { return h >> 16; }
    static ComponentHandle own(ComponentHandle listHandle) { return listHandle | 0xFFFFu; }

    // Registers child in parent at pos; the entry handle goes to *out.
    static int reg(ComponentHandle parent, ComponentHandle child, unsigned pos,
                   ComponentHandle* out = nullptr) {
        ComponentHandle h = pos;
        const int rc = qxPropListRegisterList(parent, child, &h);
        if (out) *out = h;
        return rc;
    }
    static ComponentHandle regOk(ComponentHandle parent, ComponentHandle child,
                                 unsigned pos = QXPROP_POS_APPEND) {
        ComponentHandle h = 0;
        EXPECT_EQ(reg(parent, child, pos, &h), 0);
        return h;
    }
    // A new list registered in parent: returns its own handle; its entry handle goes to *entry.
    ComponentHandle sub(ComponentHandle parent, const char* name, ComponentHandle* entry = nullptr,
                        unsigned pos = QXPROP_POS_APPEND, size_t size = 0) {
        const ComponentHandle h = create(name, size);
        const ComponentHandle e = regOk(parent, h, pos);
        if (entry) *entry = e;
        return h;
    }
    // A list to work in, registered in the holder so that it has the entry handle that finding
    // and moving need.
    ComponentHandle workList(const char* name, ComponentHandle* entry, size_t size = 0) {
        return sub(holder_, name, entry, QXPROP_POS_APPEND, size);
    }
    static ComponentHandle find(ComponentHandle entry, const char* name, unsigned filter = 0,
                                unsigned depth = 0) {
        ComponentHandle r = 0x12345678;
        EXPECT_EQ(qxPropListFindComp(&r, entry, name, filter, depth), 0) << name;
        return r;
    }
    static int move(ComponentHandle src, ComponentHandle dst, unsigned first, unsigned last,
                    unsigned pos, unsigned mode) {
        return qxPropListMoveEntries(src, dst, static_cast<unsigned short>(first),
                                     static_cast<unsigned short>(last),
                                     static_cast<unsigned short>(pos), mode);
    }

    ComponentHandle holder_ = 0;
};

// ---- registration ------------------------------------------------------------------------------

TEST_F(PropLists, RegisteringAppendsAndReturnsTheEntryHandle) {
    ComponentHandle pe = 0;
    const ComponentHandle p = workList("P", &pe);
    const ComponentHandle a = create("A"), b = create("B");
    EXPECT_EQ(regOk(p, a), (id(p) << 16) | 0u);
    // Only the high 16 bits of the parent handle count.
    EXPECT_EQ(regOk((p & 0xFFFF0000u) | 0x1234u, b), (id(p) << 16) | 1u);
    EXPECT_EQ(find(pe, "A"), (id(p) << 16) | 0u);
    EXPECT_EQ(find(pe, "B"), (id(p) << 16) | 1u);
    // The registered list stays addressable by its own handle.
    EXPECT_EQ(qxIsPropListValid(a), 1);
}

TEST_F(PropLists, FirstFreePositionTakesTheFirstEmptyEntryOrAppends) {
    ComponentHandle pe = 0;
    const ComponentHandle p = workList("P", &pe, 3);
    sub(p, "E0", nullptr, 0);
    sub(p, "E2", nullptr, 2);
    ComponentHandle h = 0;
    EXPECT_EQ(reg(p, create("X"), QXPROP_POS_FIRST_FREE, &h), 0);
    EXPECT_EQ(h & 0xFFFFu, 1u);
    EXPECT_EQ(reg(p, create("Y"), QXPROP_POS_FIRST_FREE, &h), 0); // full now: appends
    EXPECT_EQ(h & 0xFFFFu, 3u);
    // An entry emptied by removal is found again, before the later ones.
    ASSERT_EQ(qxPropListRemoveComp((id(p) << 16) | 0u), 0);
    EXPECT_EQ(reg(p, create("Z"), QXPROP_POS_FIRST_FREE, &h), 0);
    EXPECT_EQ(h & 0xFFFFu, 0u);
    // A new empty list takes the first component at 0.
    const ComponentHandle q = create("Q");
    EXPECT_EQ(reg(q, create("W"), QXPROP_POS_FIRST_FREE, &h), 0);
    EXPECT_EQ(h, (id(q) << 16) | 0u);
}

TEST_F(PropLists, AnExplicitPositionBeyondTheEntriesGrowsTheList) {
    LogCapture log;
    ComponentHandle pe = 0;
    const ComponentHandle p = workList("P", &pe, 3);
    ComponentHandle h = 0;
    ASSERT_EQ(reg(p, create("Seven"), 7, &h), 0);
    EXPECT_EQ(h, (id(p) << 16) | 7u);
    // Entries 0 to 6 are empty, entry 8 does not exist.
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp((id(p) << 16) | 6u), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_NE(log.text().find("EPropertyList: Invalid component ID(-2021(PROPHANDLING_COMPONENT_ID_INVALID))"),
              std::string::npos)
        << log.text();
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp((id(p) << 16) | 8u), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_NE(log.text().find("qxPropListRemoveComp("), std::string::npos);
    EXPECT_NE(log.text().find("): Array index out of range.\n"), std::string::npos) << log.text();
    EXPECT_EQ(regOk(p, create("Next")), (id(p) << 16) | 8u);
    EXPECT_EQ(regOk(p, create("Gap"), QXPROP_POS_FIRST_FREE), (id(p) << 16) | 0u);
}

TEST_F(PropLists, AnOccupiedPositionIsRefusedAndLoggedAndTheListStaysFree) {
    LogCapture log;
    const ComponentHandle p = create("P", 2);
    sub(p, "A", nullptr, 1);
    const ComponentHandle b = create("B");
    ComponentHandle h = 1;
    log.clear();
    EXPECT_EQ(reg(p, b, 1, &h), PROPHANDLING_LIST_ENTRY_OCCUPIED);
    EXPECT_EQ(h, 1u); // not written on failure
    const std::string text = log.text();
    EXPECT_NE(text.find("qx::CPropList::registerComponent: ERROR!! Entry 1 in list P occupied by A. "
                        "Cannot register component B here\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("EPropertyList: List entry occupied already(-2022(PROPHANDLING_LIST_ENTRY_OCCUPIED))"),
              std::string::npos)
        << text;
    // B has no owner: it can go elsewhere, even into the same list.
    EXPECT_EQ(regOk(p, b, 0), (id(p) << 16) | 0u);
}

TEST_F(PropLists, NamesAreUniqueAndOwnersAreKept) {
    LogCapture log;
    const ComponentHandle p = create("P"), q = create("Q");
    const ComponentHandle a = sub(p, "A");
    EXPECT_EQ(reg(p, create("A"), QXPROP_POS_APPEND), PROPHANDLING_COMPONENT_ALREADY_REGISTERED);
    EXPECT_NE(log.text().find("EPropertyList: A component with the name 'A' is already registered "
                              "in this list(-2024(PROPHANDLING_COMPONENT_ALREADY_REGISTERED))"),
              std::string::npos)
        << log.text();
    log.clear();
    EXPECT_EQ(reg(q, a, QXPROP_POS_APPEND), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY);
    EXPECT_NE(log.text().find("EPropertyList: Component 'A' is already owned by 'P'. Cannot get "
                              "ownership(-2023(PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY))"),
              std::string::npos)
        << log.text();
    // Names are case-sensitive; a top-level list of the same name elsewhere is no conflict.
    EXPECT_EQ(reg(p, create("a"), QXPROP_POS_APPEND), 0);
    EXPECT_EQ(reg(q, create("A"), QXPROP_POS_APPEND), 0);
}

TEST_F(PropLists, AListCannotBeRegisteredInItselfOrBelowItself) {
    LogCapture log;
    const ComponentHandle top = create("Top");
    const ComponentHandle mid = sub(top, "Mid");
    const ComponentHandle low = sub(mid, "Low");
    struct Case {
        ComponentHandle parent;
        const char* parentName;
    } cases[] = {{top, "Top"}, {mid, "Mid"}, {low, "Low"}};
    for (const Case& c : cases) {
        log.clear();
        ComponentHandle h = QXPROP_POS_APPEND;
        EXPECT_EQ(qxPropListRegisterList(c.parent, top, &h), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY)
            << c.parentName;
        EXPECT_EQ(h, QXPROP_POS_APPEND);
        EXPECT_NE(log.text().find(std::string("EPropertyList: Component 'Top' cannot be registered in "
                                              "list '") +
                                  c.parentName + "'(-2023"),
                  std::string::npos)
            << log.text();
    }
    // Nothing changed: Top is still free, Low still empty.
    EXPECT_EQ(regOk(low, create("Leaf")), (id(low) << 16) | 0u);
    const ComponentHandle other = create("Other");
    EXPECT_EQ(regOk(other, top), (id(other) << 16) | 0u);
}

TEST_F(PropLists, AFixedSizeListOnlyTakesExistingEntries) {
    LogCapture log;
    const ComponentHandle f = create("Fixed", 2, cfReadAccess | cfWriteAccess | cfFixedSize);
    for (unsigned pos : {unsigned(QXPROP_POS_APPEND), unsigned(QXPROP_POS_FIRST_FREE), 2u, 5u}) {
        log.clear();
        EXPECT_EQ(reg(f, create("X"), pos), PROPHANDLING_NO_MODIFY_SIZE_RIGHTS) << pos;
        EXPECT_NE(log.text().find("Component 'Fixed' size is fixed and therefore can't be modified"
                                  "(-2005(PROPHANDLING_NO_MODIFY_SIZE_RIGHTS))"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(regOk(f, create("In1"), 1), (id(f) << 16) | 1u);
    EXPECT_EQ(regOk(f, create("In0"), 0), (id(f) << 16) | 0u);
}

TEST_F(PropLists, AListHoldsAtMost65535Entries) {
    LogCapture log;
    // Explicit positions address up to 0xFFFD; appending then fills 0xFFFE, the last index.
    const ComponentHandle p = create("Big");
    EXPECT_EQ(regOk(p, create("Far"), 0xFFFD), (id(p) << 16) | 0xFFFDu);
    EXPECT_EQ(regOk(p, create("Last")), (id(p) << 16) | 0xFFFEu);
    log.clear();
    EXPECT_EQ(reg(p, create("Over"), QXPROP_POS_APPEND), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY);
    EXPECT_NE(log.text().find("EPropertyList: Component 'Over' cannot be registered in list 'Big'"
                              "(-2023(PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY))"),
              std::string::npos)
        << log.text();
    // The first free entry is still there to take.
    EXPECT_EQ(regOk(p, create("Over"), QXPROP_POS_FIRST_FREE), (id(p) << 16) | 0u);
    // A list created with the most entries: appending is refused, explicit entries are fine.
    const ComponentHandle full = create("Full", 65535);
    EXPECT_EQ(reg(full, create("Over"), QXPROP_POS_APPEND), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY);
    EXPECT_EQ(regOk(full, create("In"), 0xFFFE - 1), (id(full) << 16) | 0xFFFDu);
    EXPECT_EQ(regOk(full, create("Free"), QXPROP_POS_FIRST_FREE), (id(full) << 16) | 0u);
}

TEST_F(PropLists, RegisteringReportsBadArguments) {
    LogCapture log;
    const ComponentHandle p = create("P"), a = create("A");
    EXPECT_EQ(qxPropListRegisterList(p, a, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(reg(0x0077FFFFu, a, QXPROP_POS_APPEND), PROPHANDLING_LIST_ID_INVALID);
    log.clear();
    // The list to register is looked up first.
    EXPECT_EQ(reg(0x0077FFFFu, 0x0078FFFFu, QXPROP_POS_APPEND), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_NE(log.text().find("qxPropListRegisterList("), std::string::npos);
    EXPECT_NE(log.text().find("Invalid list ID(0x0078ffff)"), std::string::npos) << log.text();
    EXPECT_EQ(regOk(p, a), (id(p) << 16) | 0u);
}

// ---- finding -------------------------------------------------------------------------------------

TEST_F(PropLists, FindingSearchesDepthFirstInEntryOrderWithinTheDepth) {
    // T: [X: [N, Deep: [D]], Y: [N, M], N2]
    ComponentHandle te = 0, xe = 0, ye = 0;
    const ComponentHandle t = workList("T", &te);
    const ComponentHandle x = sub(t, "X", &xe);
    const ComponentHandle y = sub(t, "Y", &ye);
    ComponentHandle xn = 0, yn = 0, ym = 0, d = 0;
    sub(x, "N", &xn);
    const ComponentHandle deep = sub(x, "Deep");
    sub(deep, "D", &d);
    sub(y, "N", &yn);
    sub(y, "M", &ym);

    EXPECT_EQ(find(te, "X"), xe);
    EXPECT_EQ(find(te, "N"), kNone);         // depth 0: T alone
    EXPECT_EQ(find(te, "N", 0, 1), xn);      // the first sub-list in entry order wins
    EXPECT_EQ(find(te, "M", 0, 1), ym);
    EXPECT_EQ(find(te, "D", 0, 1), kNone);
    EXPECT_EQ(find(te, "D", 0, 2), d);       // the handle of the list where it was found
    EXPECT_EQ(find(te, "D", 0, 0xFFFFFFFFu), d);
    EXPECT_EQ(find(ye, "N"), yn);
    EXPECT_EQ(find(te, "nothing", 0, 5), kNone);
    // A match in the list itself wins over sub-lists: register another "N" directly in T.
    ComponentHandle tn = 0;
    sub(t, "N", &tn);
    EXPECT_EQ(find(te, "N", 0, 3), tn);
}

TEST_F(PropLists, TheTypeFilterSkipsExcludedKindsAndSearchesOn) {
    ComponentHandle te = 0, xn = 0;
    const ComponentHandle t = workList("T", &te);
    const ComponentHandle x = sub(t, "X");
    sub(x, "N", &xn);
    sub(t, "N");
    struct Case {
        unsigned filter;
        ComponentHandle expected;
    } cases[] = {
        {0x2, kNone},                  // lists excluded: every "N" is a list
        {0x4, find(te, "N")},          // methods excluded: T's own N
        {0x8, find(te, "N")},          // properties excluded
        {0xE, kNone},
        {0x1, find(te, "N")},          // other bits exclude nothing
    };
    for (const Case& c : cases) EXPECT_EQ(find(te, "N", c.filter, 2), c.expected) << c.filter;
}

TEST_F(PropLists, FindingNeedsAListsEntryHandle) {
    LogCapture log;
    ComponentHandle te = 0;
    const ComponentHandle t = workList("T", &te);
    ComponentHandle r = 7;
    EXPECT_EQ(qxPropListFindComp(&r, t, "x", 0, 0), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(r, 7u);
    EXPECT_EQ(qxPropListFindComp(nullptr, te, "x", 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListFindComp(&r, te, nullptr, 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListFindComp(&r, 0x0099FFFFu, "x", 0, 0), PROPHANDLING_LIST_ID_INVALID);
    // The built-in "root" sits at entry 0 of "globalRoot".
    EXPECT_EQ(qxPropListFindComp(&r, 0x00000000u, "x", 0, 0), 0);
    EXPECT_EQ(r, kNone);
}

// ---- removing ------------------------------------------------------------------------------------

TEST_F(PropLists, RemovingLeavesAnEmptyEntryAndKeepsTheOtherIndexes) {
    LogCapture log;
    ComponentHandle pe = 0;
    const ComponentHandle p = workList("P", &pe);
    ComponentHandle e0 = 0, e1 = 0, e2 = 0;
    sub(p, "A", &e0);
    const ComponentHandle b = sub(p, "B", &e1);
    sub(p, "C", &e2);
    ASSERT_EQ(qxPropListRemoveComp(e1), 0);
    EXPECT_EQ(qxIsPropListValid(b), 0); // the list owned B and deleted it
    EXPECT_EQ(find(pe, "B"), kNone);
    EXPECT_EQ(find(pe, "A"), e0);
    EXPECT_EQ(find(pe, "C"), e2);
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp(e1), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_NE(log.text().find("Invalid component ID(-2021"), std::string::npos) << log.text();
    // Still three entries: appending gives 3.
    EXPECT_EQ(regOk(p, create("D")), (id(p) << 16) | 3u);
}

TEST_F(PropLists, RemovingTheLastNamedComponentEmptiesTheList) {
    LogCapture log;
    const ComponentHandle p = create("P", 5);
    ComponentHandle e = 0;
    sub(p, "Only", &e, 3);
    ASSERT_EQ(qxPropListRemoveComp(e), 0);
    // No entries are left: index 0 is out of range, appending starts at 0.
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp((id(p) << 16) | 0u), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_NE(log.text().find("Array index out of range."), std::string::npos) << log.text();
    EXPECT_EQ(regOk(p, create("Again")), (id(p) << 16) | 0u);
}

TEST_F(PropLists, IndexFFFFRemovesTheLastEntry) {
    LogCapture log;
    const ComponentHandle p = create("P");
    ComponentHandle ea = 0;
    sub(p, "A", &ea);
    sub(p, "B");
    ASSERT_EQ(qxPropListRemoveComp((id(p) << 16) | 0xFFFFu), 0); // removes B
    ASSERT_EQ(regOk(p, create("C"), 3), (id(p) << 16) | 3u);     // entries 0, 2 empty
    ASSERT_EQ(qxPropListRemoveComp(ea), 0);
    EXPECT_EQ(qxPropListRemoveComp(own(p)), 0); // C at 3 goes, the list is empty
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp(own(p)), PROPHANDLING_COMPONENT_ID_INVALID); // no entries
    EXPECT_NE(log.text().find("Array index out of range."), std::string::npos) << log.text();
    // The last entry empty: -2021 through the empty entry.
    const ComponentHandle q = create("Q", 2);
    sub(q, "First", nullptr, 0);
    log.clear();
    EXPECT_EQ(qxPropListRemoveComp(own(q)), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_NE(log.text().find("Invalid component ID(-2021"), std::string::npos) << log.text();
    EXPECT_EQ(qxPropListRemoveComp(0x0099FFFFu), PROPHANDLING_LIST_ID_INVALID);
}

TEST_F(PropLists, RemovingASubListDeletesEverythingInIt) {
    const ComponentHandle p = create("P");
    ComponentHandle ae = 0;
    const ComponentHandle a = sub(p, "A", &ae);
    const ComponentHandle b = sub(a, "B");
    const ComponentHandle c = sub(b, "C");
    ASSERT_EQ(qxPropListRemoveComp(ae), 0);
    for (ComponentHandle h : {a, b, c}) EXPECT_EQ(qxIsPropListValid(h), 0);
    EXPECT_EQ(qxIsPropListValid(p), 1);
}

// ---- moving ----------------------------------------------------------------------------------------

TEST_F(PropLists, MovingWithRemovalRenumbersTheSourceAndHandsOverOwnership) {
    LogCapture log;
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de);
    const ComponentHandle a = sub(s, "A");
    sub(s, "B");
    sub(s, "C");
    ASSERT_EQ(move(se, de, 0, 1, 0, 1), 0);
    EXPECT_EQ(find(se, "C"), (id(s) << 16) | 0u);
    EXPECT_EQ(find(se, "A"), kNone);
    EXPECT_EQ(find(de, "A"), (id(d) << 16) | 0u);
    EXPECT_EQ(find(de, "B"), (id(d) << 16) | 1u);
    // S has one entry left; D owns A now.
    EXPECT_EQ(regOk(s, create("Z")), (id(s) << 16) | 1u);
    log.clear();
    EXPECT_EQ(reg(s, a, QXPROP_POS_APPEND), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY);
    EXPECT_NE(log.text().find("is already owned by 'D'"), std::string::npos) << log.text();
    ASSERT_EQ(qxPropListDelete(d), 0);
    EXPECT_EQ(qxIsPropListValid(a), 0);
}

TEST_F(PropLists, MovingWithoutRemovalLeavesEmptySourceEntries) {
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de);
    sub(s, "A");
    sub(s, "B");
    sub(s, "C");
    sub(d, "X");
    sub(d, "Y");
    // A and B go between X and Y; Y moves up.
    ASSERT_EQ(move(se, de, 0, 1, 1, 0), 0);
    EXPECT_EQ(find(se, "C"), (id(s) << 16) | 2u);
    EXPECT_EQ(find(de, "X"), (id(d) << 16) | 0u);
    EXPECT_EQ(find(de, "A"), (id(d) << 16) | 1u);
    EXPECT_EQ(find(de, "B"), (id(d) << 16) | 2u);
    EXPECT_EQ(find(de, "Y"), (id(d) << 16) | 3u);
    // The source entries stay as empty entries.
    EXPECT_EQ(regOk(s, create("F"), QXPROP_POS_FIRST_FREE), (id(s) << 16) | 0u);
    EXPECT_EQ(regOk(s, create("G")), (id(s) << 16) | 3u);
    // Removing the moved components works at their new places.
    EXPECT_EQ(qxPropListRemoveComp(find(de, "Y")), 0);
    EXPECT_EQ(find(de, "B"), (id(d) << 16) | 2u);
}

TEST_F(PropLists, FillingModeUsesEmptyDestinationEntriesFirst) {
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de, 4); // entries 1 and 2 stay empty
    sub(d, "X", nullptr, 0);
    sub(d, "Y", nullptr, 3);
    sub(s, "A");
    sub(s, "B");
    sub(s, "C");
    // A and B fill 1 and 2; C is inserted at 3, before Y.
    ASSERT_EQ(move(se, de, 0, 2, 1, 2 | 1), 0);
    EXPECT_EQ(find(de, "A"), (id(d) << 16) | 1u);
    EXPECT_EQ(find(de, "B"), (id(d) << 16) | 2u);
    EXPECT_EQ(find(de, "C"), (id(d) << 16) | 3u);
    EXPECT_EQ(find(de, "Y"), (id(d) << 16) | 4u);
    // An entry emptied by removal is filled the same way; without the mode bit it is not.
    ASSERT_EQ(qxPropListRemoveComp(find(de, "B")), 0);
    sub(s, "E");
    sub(s, "F");
    ASSERT_EQ(move(se, de, 0, 0, 2, 2), 0);
    EXPECT_EQ(find(de, "E"), (id(d) << 16) | 2u);
    EXPECT_EQ(find(de, "Y"), (id(d) << 16) | 4u);
    ASSERT_EQ(qxPropListRemoveComp(find(de, "E")), 0);
    ASSERT_EQ(move(se, de, 1, 1, 2, 0), 0);
    EXPECT_EQ(find(de, "F"), (id(d) << 16) | 2u);
    EXPECT_EQ(find(de, "C"), (id(d) << 16) | 4u); // the empty entry moved up to 3
    EXPECT_EQ(find(de, "Y"), (id(d) << 16) | 5u);
}

TEST_F(PropLists, MovingToTheEndAndUpToTheLastEntry) {
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de);
    sub(s, "A");
    sub(s, "B");
    sub(s, "C");
    sub(d, "X");
    ASSERT_EQ(move(se, de, 1, 0xFFFF, 0xFFFF, 1), 0);
    EXPECT_EQ(find(de, "B"), (id(d) << 16) | 1u);
    EXPECT_EQ(find(de, "C"), (id(d) << 16) | 2u);
    EXPECT_EQ(find(se, "A"), (id(s) << 16) | 0u);
    EXPECT_EQ(regOk(s, create("Z")), (id(s) << 16) | 1u);
    // An empty source list: nothing happens, whatever the range says.
    ComponentHandle ee = 0;
    workList("Empty", &ee);
    EXPECT_EQ(move(ee, de, 5, 3, 100, 1), 0);
}

TEST_F(PropLists, MovedListsKeepTheirContentsAndTheirHandles) {
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    workList("D", &de);
    const ComponentHandle a = sub(s, "A");
    ComponentHandle inner = 0;
    sub(a, "Inner", &inner);
    ASSERT_EQ(move(se, de, 0, 0, 0, 1), 0);
    EXPECT_EQ(find(de, "Inner", 0, 1), inner);
    // A's entry handle is the new one: the frame's feature path and deletion follow it.
    ComponentHandle ae = find(de, "A");
    ASSERT_EQ(qxPropListRemoveComp(ae), 0);
    EXPECT_EQ(qxIsPropListValid(a), 0);
    EXPECT_EQ(qxIsPropListValid(inner), 0);
}

TEST_F(PropLists, AMoveThatWouldDuplicateANameIsRefusedBeforeAnythingMoves) {
    LogCapture log;
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de);
    sub(s, "A");
    sub(s, "Twin");
    sub(d, "Twin");
    log.clear();
    EXPECT_EQ(move(se, de, 0, 1, 0, 1), PROPHANDLING_COMPONENT_ALREADY_REGISTERED);
    EXPECT_NE(log.text().find("qxPropListMoveEntries("), std::string::npos);
    EXPECT_NE(log.text().find("A component with the name 'Twin' is already registered in this list"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(find(se, "A"), (id(s) << 16) | 0u);
    EXPECT_EQ(find(se, "Twin"), (id(s) << 16) | 1u);
    EXPECT_EQ(find(de, "Twin"), (id(d) << 16) | 0u);
    EXPECT_EQ(find(de, "A"), kNone);
}

TEST_F(PropLists, AMoveWithinOneListOrIntoItselfIsRefused) {
    LogCapture log;
    ComponentHandle se = 0;
    const ComponentHandle s = workList("S", &se);
    ComponentHandle xe = 0;
    const ComponentHandle x = sub(s, "X", &xe);
    ComponentHandle ie = 0;
    sub(x, "Inside", &ie);
    sub(s, "Y");
    EXPECT_EQ(move(se, se, 0, 0, 2, 1), PROPHANDLING_UNSUPPORTED_OPERATION);
    EXPECT_NE(log.text().find("The component 'S' does not support this operation(-2033"),
              std::string::npos)
        << log.text();
    // X into a list inside X would make X contain itself.
    log.clear();
    EXPECT_EQ(move(se, ie, 0, 0, 0, 1), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY);
    EXPECT_NE(log.text().find("Component 'X' cannot be registered in list 'Inside'"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(find(se, "X"), xe);
    EXPECT_EQ(find(se, "Y"), (id(s) << 16) | 1u);
}

TEST_F(PropLists, MoveRangesAreChecked) {
    LogCapture log;
    ComponentHandle se = 0, de = 0;
    const ComponentHandle s = workList("S", &se);
    const ComponentHandle d = workList("D", &de);
    sub(s, "A");
    sub(s, "B");
    sub(d, "X");
    struct Case {
        unsigned first, last, pos;
    } cases[] = {{2, 2, 0}, {0, 2, 0}, {1, 0, 0}, {0, 0, 2}, {0xFFFF, 0xFFFF, 0}};
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(move(se, de, c.first, c.last, c.pos, 1), PROPHANDLING_COMPONENT_ID_INVALID)
            << c.first << " " << c.last << " " << c.pos;
        EXPECT_NE(log.text().find("qxPropListMoveEntries("), std::string::npos);
        EXPECT_NE(log.text().find("Array index out of range."), std::string::npos) << log.text();
    }
    // Both handles are entry handles of lists.
    EXPECT_EQ(move(own(s), de, 0, 0, 0, 1), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(move(se, own(d), 0, 0, 0, 1), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(move(0x0099FFFFu, de, 0, 0, 0, 1), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_EQ(find(se, "A"), (id(s) << 16) | 0u);
    EXPECT_EQ(find(de, "X"), (id(d) << 16) | 0u);
}

// ---- deleting ------------------------------------------------------------------------------------

TEST_F(PropLists, DeletingANestedListEmptiesItsEntryAndKeepsTheOwnersSize) {
    const ComponentHandle p = create("P");
    ComponentHandle ae = 0;
    sub(p, "Before");
    const ComponentHandle a = sub(p, "A", &ae);
    const ComponentHandle b = sub(a, "B");
    sub(p, "After");
    ASSERT_EQ(qxPropListDelete(a), 0);
    EXPECT_EQ(qxIsPropListValid(a), 0);
    EXPECT_EQ(qxIsPropListValid(b), 0);
    EXPECT_EQ(qxPropListRemoveComp(ae), PROPHANDLING_COMPONENT_ID_INVALID); // empty entry
    EXPECT_EQ(regOk(p, create("A")), (id(p) << 16) | 3u);                    // name free again
    EXPECT_EQ(regOk(p, create("Gap"), QXPROP_POS_FIRST_FREE), ae);
}

TEST_F(PropLists, DeletingAListFreesTheIdsInNestedOrder) {
    // P(3) holds A(4) holding B(5), then C(6): nested deletion frees 5, 4, 6, 3, and freed IDs
    // come back last freed first.
    const ComponentHandle p = create("P");
    const ComponentHandle a = sub(p, "A");
    const ComponentHandle b = sub(a, "B");
    const ComponentHandle c = sub(p, "C");
    ASSERT_EQ(id(p), 3u);
    ASSERT_EQ(id(a), 4u);
    ASSERT_EQ(id(b), 5u);
    ASSERT_EQ(id(c), 6u);
    ASSERT_EQ(qxPropListDelete(p), 0);
    for (unsigned expected : {3u, 6u, 4u, 5u}) EXPECT_EQ(id(create("again")), expected);
}

TEST_F(PropLists, DeepNestingNeedsNoDeepStack) {
    // Built from the bottom up, so that each registration has a short owner chain.
    constexpr int kDepth = 20000;
    std::vector<ComponentHandle> chain;
    ComponentHandle r = 0;
    ASSERT_EQ(qxPropListCreate(&r, "bottom", 0, 3), 0);
    chain.push_back(r);
    for (int i = 1; i < kDepth; ++i) {
        ComponentHandle up = 0;
        ASSERT_EQ(qxPropListCreate(&up, ("l" + std::to_string(i)).c_str(), 0, 3), 0);
        ASSERT_EQ(reg(up, chain.back(), QXPROP_POS_APPEND), 0);
        chain.push_back(up);
    }
    ComponentHandle topEntry = regOk(holder_, chain.back());
    EXPECT_EQ(find(topEntry, "bottom", 0, kDepth), (id(chain[1]) << 16) | 0u);
    // "bottom" is named in chain[1], kDepth - 2 levels below the top.
    EXPECT_EQ(find(topEntry, "bottom", 0, kDepth - 2), (id(chain[1]) << 16) | 0u);
    EXPECT_EQ(find(topEntry, "bottom", 0, kDepth - 3), kNone);
    // A change deep down is counted all the way up; deleting the top deletes them all.
    EXPECT_EQ(regOk(chain.front(), create("leaf")), (id(chain.front()) << 16) | 0u);
    ASSERT_EQ(qxPropListRemoveComp(topEntry), 0);
    EXPECT_EQ(qxIsPropListValid(chain.front()), 0);
    EXPECT_EQ(qxIsPropListValid(chain[kDepth / 2]), 0);
}

} // namespace

namespace {

// A list may not be registered inside a list derived from it or from a list within it: deleting
// it would delete that derived list, and with it the list that holds it, in the middle of the
// deletion. Found by the API-sequence fuzzer (a use after free in qxPropListRemoveComp).
TEST_F(PropLists, AListCannotBeRegisteredBelowAListDerivedFromIt) {
    const ComponentHandle base = create("Base");
    ComponentHandle baseSubEntry = 0;
    const ComponentHandle baseSub = sub(base, "Inner", &baseSubEntry);
    ComponentHandle derived = 0, twice = 0, fromInner = 0;
    ASSERT_EQ(qxPropListDerive(&derived, base, "Derived"), 0);
    lists_.push_back(derived);
    ASSERT_EQ(qxPropListDerive(&twice, derived, "Twice"), 0);
    lists_.push_back(twice);
    ASSERT_EQ(qxPropListDerive(&fromInner, baseSub, "FromInner"), 0);
    lists_.push_back(fromInner);
    const ComponentHandle holder = sub(derived, "Holder"); // a plain list inside the derived one
    const struct {
        ComponentHandle parent;
        const char* what;
    } cases[] = {{derived, "the derived list"},
                 {holder, "a list inside the derived list"},
                 {twice, "a list derived from the derived list"},
                 {fromInner, "a list derived from a list within it"}};
    for (const auto& c : cases) {
        ComponentHandle h = QXPROP_POS_APPEND;
        EXPECT_EQ(qxPropListRegisterList(c.parent, base, &h), PROPHANDLING_COMPONENT_HAS_OWNER_ALREADY)
            << c.what;
    }
    // The tree is whole: removing and deleting work as before.
    ComponentHandle h = QXPROP_POS_APPEND;
    const ComponentHandle other = create("Other");
    EXPECT_EQ(qxPropListRegisterList(holder, other, &h), 0);
    EXPECT_EQ(qxPropListRemoveComp(h), 0);
    EXPECT_EQ(qxPropListDelete(base), 0);
    EXPECT_FALSE(qxIsPropListValid(derived));
    EXPECT_FALSE(qxIsPropListValid(fromInner));
}

} // namespace
