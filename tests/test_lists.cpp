// Creating, deleting and testing lists through their handles.
#include "TestSupport.h"

#include <vector>

namespace {

using qxtest::ListFixture;
using qxtest::LogCapture;

using Lists = ListFixture;

TEST_F(Lists, BuiltInListsTakeTheFirstTwoIds) {
    EXPECT_EQ(qxIsPropListValid(0x00000000), 1); // "globalRoot"; also "root"'s entry handle
    EXPECT_EQ(qxIsPropListValid(0x0001FFFF), 1); // "root"
    const ComponentHandle h = create("first");
    // The upper 16 bits hold the list ID and the lower 16 the entry index, where 0xFFFF stands for
    // the list itself. IDs 0 and 1 are taken, so the first list created gets ID 2.
    EXPECT_EQ(h, 0x0002FFFFu);
}

TEST_F(Lists, ValidityLooksAtTheListIdOnly) {
    const ComponentHandle h = create("any");
    // With h at 0x0002FFFF this asks about 0x00021234, an entry the empty list does not have, and
    // the answer is still 1.
    EXPECT_EQ(qxIsPropListValid((h & 0xFFFF0000u) | 0x1234u), 1);
    EXPECT_EQ(qxIsPropListValid(0xFFFF0000u), 0);
    EXPECT_EQ(qxIsPropListValid(0x7FFFFFFFu), 0);
    EXPECT_EQ(qxIsPropListValid(0xFFFFFFFFu), 0);
}

TEST_F(Lists, FreedIdsAreReusedLastFreedFirst) {
    std::vector<ComponentHandle> h;
    for (int i = 0; i < 6; ++i) h.push_back(create("l"));
    // Six creations take IDs 2 to 7, so h[3] holds 5 and h[5] holds 7.
    const unsigned id5 = h[3] >> 16, id7 = h[5] >> 16;
    ASSERT_EQ(id5, 5u);
    ASSERT_EQ(id7, 7u);
    EXPECT_EQ(qxPropListDelete(h[3]), 0);
    EXPECT_EQ(qxPropListDelete(h[5]), 0);
    // Freeing 5 before 7 makes the order visible: reuse by lowest ID or by oldest deletion would
    // both hand out 5 here.
    EXPECT_EQ(create("again") >> 16, 7u);
    EXPECT_EQ(create("again") >> 16, 5u);
    EXPECT_EQ(create("new") >> 16, 8u); // only then does the table grow
}

TEST_F(Lists, DeletingThroughAnEntryHandleDeletesTheListThatHoldsIt) {
    const ComponentHandle h = create("holder", 3);
    // The lower half names entry 2 instead of 0xFFFF; the deletion goes by the list ID alone.
    EXPECT_EQ(qxPropListDelete((h & 0xFFFF0000u) | 2u), 0);
    EXPECT_EQ(qxIsPropListValid(h), 0);
}

TEST_F(Lists, BadHandlesAreRefusedAndLogged) {
    LogCapture log;
    const ComponentHandle h = create("gone");
    ASSERT_EQ(qxPropListDelete(h), 0);
    // Drops what was logged so far, so the text checked below comes from the two refused calls.
    log.clear();
    EXPECT_EQ(qxPropListDelete(h), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_EQ(qxPropListDelete(0x0005FFFFu), PROPHANDLING_LIST_ID_INVALID);
    const std::string text = log.text();
    EXPECT_NE(text.find("qxPropListDelete("), std::string::npos) << text;
    // The handle in this message is the second call's, printed as eight lowercase hex digits.
    EXPECT_NE(text.find("): EPropertyList: Invalid list ID(0x0005ffff)(-2020(PROPHANDLING_LIST_ID_INVALID))\n"),
              std::string::npos)
        << text;
}

TEST_F(Lists, NullPointersAndOversizedListsChangeNothing) {
    LogCapture log;
    // A recognisable value, so the check after the refused calls shows that none of them wrote to
    // the output handle.
    ComponentHandle h = 0x12345678;
    EXPECT_EQ(qxPropListCreate(nullptr, "x", 0, 3), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListCreate(&h, nullptr, 0, 3), PROPHANDLING_INVALID_INPUT_PARAMETER);
    // Index 0xFFFF is reserved for the list itself, which leaves 0 to 0xFFFE for entries, 65535 in
    // all. SIZE_MAX covers the case where adding one would wrap to 0.
    EXPECT_EQ(qxPropListCreate(&h, "huge", 65536, 3), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropListCreate(&h, "huge", SIZE_MAX, 3), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(h, 0x12345678u);
    // rfind with position 0 matches only at the very start, so the log has to begin with the
    // function name.
    EXPECT_EQ(log.text().rfind("qxPropListCreate(", 0), 0u) << log.text();
    EXPECT_NE(log.text().find("One or more of the input parameters are invalid (NULL-pointers?)"
                              "(-2029(PROPHANDLING_INVALID_INPUT_PARAMETER))"),
              std::string::npos);
    // Nothing was allocated: the next list still gets the first free ID.
    EXPECT_EQ(create("next"), 0x0002FFFFu);
    // The largest list a handle can address is fine.
    EXPECT_EQ(create("largest", 65535) >> 16, 3u);
}

TEST_F(Lists, AtMost65535ListsLiveAtOnce) {
    LogCapture log;
    std::vector<ComponentHandle> handles;
    ComponentHandle h = 0;
    int rc = 0;
    while ((rc = qxPropListCreate(&h, "many", 0, 3)) == 0) handles.push_back(h);
    EXPECT_EQ(rc, PROPHANDLING_CANT_ALLOCATE_LIST);
    // IDs run from 0 to 0xFFFE, and the loop gets 2 to 0xFFFE, which is 65533 handles.
    EXPECT_EQ(handles.size(), 65535u - 2u); // the built-in lists hold two IDs
    EXPECT_NE(log.text().find("Cannot allocate a new list until an old one has been deleted"
                              "(-2036(PROPHANDLING_CANT_ALLOCATE_LIST))"),
              std::string::npos);
    EXPECT_EQ(handles.back(), 0xFFFEFFFFu);
    // One deletion frees exactly that ID.
    const ComponentHandle freed = handles[1000];
    ASSERT_EQ(qxPropListDelete(freed), 0);
    ASSERT_EQ(qxPropListCreate(&h, "again", 0, 3), 0);
    // handles[1000] has ID 1002, the only free one, so the new list gets the identical handle and
    // the next creation fails again.
    EXPECT_EQ(h, freed);
    EXPECT_EQ(qxPropListCreate(&h, "over", 0, 3), PROPHANDLING_CANT_ALLOCATE_LIST);
    // The handle in freed now belongs to "again", so this loop deletes that list too.
    for (ComponentHandle x : handles) EXPECT_EQ(qxPropListDelete(x), 0);
}

TEST_F(Lists, DeletingRootLeavesGlobalRootWithItsEntry) {
    // Deleting the built-in lists is allowed; recreate them afterwards for the other tests.
    EXPECT_EQ(qxPropListDelete(0x0001FFFFu), 0);
    EXPECT_EQ(qxIsPropListValid(0x0001FFFFu), 0);
    EXPECT_EQ(qxIsPropListValid(0x0000FFFFu), 1);
    EXPECT_EQ(qxPropListDelete(0x0000FFFFu), 0);
    EXPECT_EQ(qxIsPropListValid(0x0000FFFFu), 0);
    // The library's use count falls to 0 here and returns to 1 with the next call, which creates
    // the built-in lists anew.
    EXPECT_EQ(qxPropHandlingLibDone(), 0u);
    EXPECT_EQ(qxPropHandlingLibInit(), 1u);
    EXPECT_EQ(qxIsPropListValid(0x0001FFFFu), 1);
}

} // namespace
