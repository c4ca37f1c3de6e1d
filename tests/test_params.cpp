// Component parameters by number: reads, changes and default restoring through the C API.
#include "TestSupport.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

// Preset for output records, A5 in every byte. A record that a failed call left alone still holds
// it, and one that was written only in its low 32 bits still shows A5A5A5A5 in the upper half.
constexpr uint64_t kFill = 0xA5A5A5A5A5A5A5A5ull;

// Sets all eight bytes of the value. A 32-bit number given here is found again in value.u or
// value.i on a little-endian machine: 0xFFFFFFFF with ptInt reads as -1.
TypedValue tv(unsigned type, uint64_t value) {
    TypedValue t{};
    t.type = type;
    t.value.u64 = value;
    return t;
}
// Stores only the pointer, so the text has to outlive the call that uses the record. Null is
// allowed, since several tests pass a text record without a text.
TypedValue tvText(const char* s) {
    TypedValue t{};
    t.type = ptString;
    t.value.s = s;
    return t;
}

// Stands in as the function of Run@vi, because registration refuses a null function. The tests of
// this fixture register it but do not call it.
int64_t noop(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) { return 0; }

// Setting (own handle 0x0002FFFF):
//   0 Gain   int property, 2 values
//   1 Sub    list with the entries A (int) and Deep (list, holding Leaf)
//   2 Run@vi method
//   3 (empty)
//   4 Ratio  double property
class Params : public qxtest::ListFixture {
protected:
    // The order of registration fixes the slots: Gain, Sub and Run@vi take 0, 1 and 2 in turn.
    // Tests that compare sibling handles or walk the entries depend on this layout.
    void SetUp() override {
        ListFixture::SetUp();
        list_ = create("Setting", 0, 3);
        gain_ = addProp(list_, "Gain", vtInt, 2);
        const ComponentHandle sub = create("Sub", 0, 3);
        // 0xFFFF in the low half leaves the choice of the slot to the library, which writes the
        // new entry's handle back. That handle is not the one of the list itself, so both are
        // kept.
        sub_ = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterList(list_, sub, &sub_), 0);
        subOwn_ = sub;
        a_ = addProp(sub, "A", vtInt, 1);
        const ComponentHandle deep = create("Deep", 0, 3);
        deep_ = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterList(sub, deep, &deep_), 0);
        leaf_ = addProp(deep, "Leaf", vtInt, 1);
        method_ = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterMethod(list_, "Run@vi", reinterpret_cast<void*>(&noop),
                                           nullptr, 0, 3, &method_),
                  0);
        // The upper half of a handle names the list, the lower half the slot. From 0x0002FFFF this
        // makes 0x00020004, which asks for slot 4 and leaves slot 3 as a gap.
        ratio_ = (list_ & 0xFFFF0000u) | 4u;
        ASSERT_EQ(qxPropListRegisterProp(list_, "Ratio", vtDouble, 1, 3, nullptr, &ratio_), 0);
        empty_ = (list_ & 0xFFFF0000u) | 3u;
    }

    // Adds to the next slot the library picks. The default flags 3 are cfWriteAccess and
    // cfReadAccess together. A failed registration is reported by name but does not stop the test.
    static ComponentHandle addProp(ComponentHandle list, const char* name, unsigned type,
                                   size_t count, int flags = 3, const char* format = nullptr) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list, name, type, count, flags, format, &h), 0) << name;
        return h;
    }

    // Two records, because a dictionary entry is returned as a name and a value; the other reads
    // look only at the first one.
    struct Result {
        int rc;
        TypedValue out[2];
    };
    // Output records start filled with a pattern, so that untouched bytes show.
    static Result get(ComponentHandle h, int id, std::vector<TypedValue> in = {},
                      size_t outCount = 1, void* buffer = nullptr) {
        Result r{};
        r.out[0] = tv(0xEEEE, kFill);
        r.out[1] = tv(0xEEEE, kFill);
        // IDs that write a text into the caller's memory take the address from the output record
        // and the size from the first input record.
        if (buffer) r.out[0].value.p = buffer;
        // An empty vector goes in as null with count 0. A pointer with count 0, or null with a
        // count above 0, would be refused as bad input.
        r.rc = qxCompGetParam(h, id, in.empty() ? nullptr : in.data(), in.size(), r.out, outCount);
        return r;
    }
    // A failed read is reported but does not end the test. If the record was left alone, the
    // caller then gets 0xA5A5A5A5, which is unlikely to pass for a real result.
    static uint32_t get32(ComponentHandle h, int id, std::vector<TypedValue> in = {}) {
        Result r = get(h, id, std::move(in));
        EXPECT_EQ(r.rc, 0) << "id " << id;
        return r.out[0].value.u;
    }
    // The code is checked before the pointer is followed, since after a failure the record may
    // still hold the fill pattern. The text is copied at once into the returned string.
    static std::string getText(ComponentHandle h, int id) {
        Result r = get(h, id);
        EXPECT_EQ(r.rc, 0) << "id " << id;
        EXPECT_EQ(r.out[0].type, static_cast<unsigned>(ptString));
        return r.rc == 0 ? r.out[0].value.s : "<error>";
    }
    // A text ID into a buffer of size bytes; the text, or "<rc>" and the buffer contents.
    static std::string bufferText(ComponentHandle h, int id, uint32_t size,
                                  std::vector<TypedValue> extra = {}) {
        // Eight guard bytes follow the stated size. For a size of 5, bytes 0 to 4 start as zero
        // and bytes 5 to 12 hold '#', so a write past the end changes a guard.
        std::vector<char> buffer(size + 8, '\0');
        std::fill(buffer.begin() + size, buffer.end(), '#');
        // The size comes first, and what the ID needs besides, such as a separator or the value to
        // convert, comes after it.
        std::vector<TypedValue> in{tv(ptUInt, size)};
        in.insert(in.end(), extra.begin(), extra.end());
        Result r = get(h, id, in, 1, buffer.data());
        for (size_t i = size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "written beyond the stated size, id " << id;
        // On failure the code and whatever was written are returned together, as in "<-2031>Gu".
        // strnlen stops at the stated size, so with a size of 0 the guards are not read as text.
        if (r.rc != 0)
            return "<" + std::to_string(r.rc) + ">" +
                   std::string(buffer.data(), strnlen(buffer.data(), size));
        EXPECT_EQ(r.out[0].type, static_cast<unsigned>(ptString));
        // On success the record must still point to the caller's memory, not to a text inside the
        // library.
        EXPECT_EQ(r.out[0].value.p, buffer.data());
        return buffer.data();
    }
    // A nonzero force lets the change through where a missing cfWriteAccess or a fixed size would
    // refuse it.
    static int set(ComponentHandle h, int id, std::vector<TypedValue> in, int64_t force = 0) {
        return qxCompSetParam(h, id, in.empty() ? nullptr : in.data(), in.size(), force);
    }
    static uint32_t changes(ComponentHandle h) { return get32(h, cpChangeCounter); }
    static uint32_t attrChanges(ComponentHandle h) { return get32(h, cpAttributeChangeCounter); }
    // Asks for the count first and provides one 64-bit slot per value, which is the layout
    // ValArray uses for 32-bit properties as well. The conversion at the end keeps the low 32 bits
    // of each slot.
    static std::vector<int32_t> ints(ComponentHandle h) {
        std::vector<uint64_t> s(get32(h, cpValCount));
        ValArray a{vtInt, 0, s.size(), s.data()};
        EXPECT_EQ(qxPropGetVal(h, &a, 0), 0);
        return std::vector<int32_t>(s.begin(), s.end());
    }

    // list_ and subOwn_ are the lists' own handles, ending in FFFF. The others name an entry
    // inside a list. Reads that need a component refuse an own handle, so Sub is mostly reached
    // through sub_.
    ComponentHandle list_ = 0, gain_ = 0, sub_ = 0, subOwn_ = 0, a_ = 0, deep_ = 0, leaf_ = 0,
                    method_ = 0, ratio_ = 0, empty_ = 0;
};

// ---- the dispatch -----------------------------------------------------------------------------

TEST_F(Params, UnsupportedIdsAreRefusedAfterTheHandle) {
    const ComponentHandle freeList = 0x0100FFFFu;
    for (int id : {0, 16, 35, 50, 55, -1, 1000}) {
        EXPECT_EQ(get(gain_, id).rc, PROPHANDLING_UNSUPPORTED_PARAMETER) << id;
        // Setting the upper half as well gives 0xFFFFFFFF, which names no list. The unsupported
        // number is then not what is reported, so the handle is checked before the ID.
        EXPECT_EQ(get(freeList | 0xFFFF0000u, id).rc, PROPHANDLING_LIST_ID_INVALID) << id;
    }
    // 1, 11, 21 and 47 can be read, as the table in the next test shows, but have no counterpart
    // for writing.
    for (int id : {0, 1, 11, 16, 21, 47, 55})
        EXPECT_EQ(set(gain_, id, {tv(ptUInt, 1)}), PROPHANDLING_UNSUPPORTED_PARAMETER) << id;
    EXPECT_EQ(set(freeList, 55, {}), PROPHANDLING_LIST_ID_INVALID);
    EXPECT_EQ(set(freeList, cpDocString, {tvText("x")}), PROPHANDLING_LIST_ID_INVALID);
    // The two conversions need no list at all.
    EXPECT_EQ(bufferText(freeList, cpVisibilityToText, 32, {tv(ptVisibility, cvGuru)}), "Guru");
    EXPECT_EQ(bufferText(freeList, cpRepresentationToText, 32, {tv(ptRepresentation, 5)}),
              "HexNumber");
}

// Every get ID against every kind of target: the kind each ID needs decides the outcome, and a
// success writes the result type of the ID.
TEST_F(Params, EveryGetIdAnswersByTheKindItNeeds) {
    // None marks IDs that work without a component, even on an empty slot or on the list's own
    // handle. Any needs some component, and the last three need one of that kind.
    enum Need { None, Any, List, Prop, Meth };
    struct Row {
        int id;
        Need need;
        unsigned type; // type of the result record
    };
    const Row rows[] = {
        {1, List, ptHandle},       {2, List, ptHandle},      {3, None, ptHandle},
        {4, List, ptHandle},       {5, List, ptHandle},      {6, Prop, ptUInt},
        {7, Prop, ptUInt},         {8, None, ptHandle},      {9, None, ptUInt},
        {10, Any, ptUInt},         {11, Any, ptString},      {12, List, ptUInt},
        {13, None, ptHandle},      {14, None, ptHandle},     {15, Any, ptUInt},
        {17, Prop, ptUInt},        {18, None, ptUInt},       {19, List, ptHandle},
        {20, Any, ptComponentFlag}, {21, Any, ptComponentType}, {22, None, ptUInt},
        {23, Any, ptHandle},       {24, Any, ptString},      {25, List, ptString},
        {26, Any, ptInt},          {27, Prop, ptInt},        {28, Meth, ptString},
        {29, Any, ptOpaque},       {30, Prop, ptString},     {31, List, ptString},
        {32, Prop, ptString},      {33, Any, ptUInt},        {34, List, ptHandle},
        {36, Prop, ptUInt},        {37, List, ptInt},        {38, Any, ptString},
        {39, Any, ptString},       {40, Prop, ptUInt},       {41, Prop, ptUInt},
        {42, Any, ptPointer},      {43, None, ptHandle},     {44, List, ptUInt},
        {45, Any, ptVisibility},   {46, Any, ptString},      {47, None, ptString},
        {48, Any, ptString},       {49, Prop, ptUInt},       {51, Any, ptInt},
        {52, Any, ptRepresentation}, {53, Any, ptString},    {54, None, ptString},
    };
    // These are the bits of the double 0.5: the exponent field 0x3FE is 1022, minus the bias 1023
    // gives -1, and 2 to the power of -1 is 0.5. With this entry Ratio has a dictionary and Blob
    // has none, so ID 32 meets both cases.
    ASSERT_EQ(qxPropRegisterTranslationEntry(ratio_, "half", 0x3FE0000000000000ll, 0), 0);
    const ComponentHandle binary = addProp(list_, "Blob", vtString, 1, 3 | cfContainsBinaryData);
    struct Target {
        const char* what;
        ComponentHandle h;
        Need kind; // None: an empty entry or the list's own handle
        ComponentHandle prop; // the property of Prop rows for this target
    };
    const Target targets[] = {
        {"property", ratio_, Prop, ratio_}, {"string property", binary, Prop, binary},
        {"list entry", sub_, List, 0},      {"method", method_, Meth, 0},
        {"empty entry", empty_, None, 0},   {"own handle", list_, None, 0},
    };
    // Six targets times 51 rows make 306 reads. All targets lie in Setting, so lookups that use
    // only the list half of the handle behave the same for each of them.
    for (const Target& t : targets) {
        for (const Row& r : rows) {
            std::vector<char> buffer(256, '\0');
            // A size and a separator suit the IDs that fill a buffer. The lines below replace a
            // record for IDs that read something else, so that a refusal comes from the kind of
            // target and not from bad input. The size of 200 stays below the 256 bytes provided.
            std::vector<TypedValue> in{tv(ptUInt, 200), tvText(", ")};
            if (r.id == 8 || r.id == 22) in[0] = tvText("Gain");
            // An empty path succeeds on every list, whatever the list holds.
            if (r.id == 19) in[0] = tvText("");
            if (r.id == 27) in[0] = tv(ptHandle, ratio_);
            if (r.id == 17) in[0] = tv(ptInt, static_cast<uint32_t>(plMax));
            if (r.id == 32 || r.id == 36) in[0] = tv(ptUInt, 0);
            if (r.id == 47) in[1] = tv(ptVisibility, 1);
            if (r.id == 54) in[1] = tv(ptRepresentation, 1);
            Result res = get(t.h, r.id, in, 2, buffer.data());

            int expected = 0;
            // This has to come first: an empty slot has no kind, so a missing component is
            // reported before a wrong kind. Rows with None or Any that pass this point keep the
            // expected 0.
            if (r.need != None && t.kind == None) {
                expected = PROPHANDLING_COMPONENT_ID_INVALID;
            } else if (r.need == List && t.kind != List) {
                expected = PROPHANDLING_NOT_A_LIST;
            } else if (r.need == Prop && t.kind != Prop) {
                expected = PROPHANDLING_NOT_A_PROPERTY;
            } else if (r.need == Meth && t.kind != Meth) {
                expected = PROPHANDLING_NOT_A_METHOD;
            } else if (r.need == Prop) {
                // What the property's type and state allow.
                const bool isString = t.prop == binary;
                // Here the kind is right, but the property cannot answer: Blob has no dictionary,
                // and the size in ID 36 exists only for binary values.
                if (r.id == 32 && isString) expected = PROPHANDLING_PROP_TRANSLATION_TABLE_NOT_DEFINED;
                if (r.id == 36 && !isString) expected = PROPHANDLING_INVALID_PROP_VALUE_TYPE;
                if (r.id == 27 && isString) expected = 0; // types differ: -1, not a failure
            }
            EXPECT_EQ(res.rc, expected) << t.what << ", id " << r.id;
            // Without a success the record holds no result, so its type is compared only when the
            // call worked and was meant to.
            if (res.rc == 0 && expected == 0) {
                EXPECT_EQ(res.out[0].type, r.type) << t.what << ", id " << r.id;
            }
        }
    }
}

TEST_F(Params, SetRowsCheckTheirInputCountFirst) {
    // Each of these takes exactly one record. Zero and two records are count errors, while a count
    // of 1 with a null pointer is bad input. cpFlags takes two records and is tried with three
    // below.
    for (int id : {cpValCount, cpDocString, cpListUserText, cpChangeMethodDisabled, cpUserData,
                   cpContentDescriptor, cpDefaultValCount, cpMaxValCount, cpSharedUserData,
                   cpVisibility, cpDisplayName, cpMaxBinaryBufferSize, cpChangeCallbackDisabled,
                   cpRepresentation}) {
        // The count comes before the component: an empty entry reports the count.
        EXPECT_EQ(set(empty_, id, {}), PROPHANDLING_WRONG_PARAM_COUNT) << id;
        EXPECT_EQ(set(gain_, id, {tv(ptUInt, 1), tv(ptUInt, 1)}), PROPHANDLING_WRONG_PARAM_COUNT)
            << id;
        EXPECT_EQ(qxCompSetParam(gain_, id, nullptr, 1, 0), PROPHANDLING_INVALID_INPUT_PARAMETER)
            << id;
    }
    EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptUInt, 1), tv(ptUInt, 1)}),
              PROPHANDLING_WRONG_PARAM_COUNT);
    // Shows that the refused call stored nothing.
    EXPECT_EQ(get32(gain_, cpFlags), 3u);
}

TEST_F(Params, ArgumentRecordsAreCheckedBeforeAnythingIsWritten) {
    TypedValue out = tv(0xEEEE, kFill);
    const TypedValue name = tvText("Gain");
    struct Case {
        int id;
        const TypedValue* in;
        size_t inCount;
        TypedValue* out;
        size_t outCount;
        int rc;
    };
    // The first rows have no usable output, then pointer and count of the input contradict each
    // other. In the fifth row a text stands where the buffer size belongs. The last three give a
    // count error although the name would also be of the wrong type, so the count is checked
    // first.
    const Case cases[] = {
        {cpName, nullptr, 0, nullptr, 1, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {cpName, nullptr, 0, &out, 0, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {cpFindComponent, nullptr, 1, &out, 1, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {cpFindComponent, &name, 0, &out, 1, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {cpFlagsText, &name, 1, &out, 1, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {cpVisibilityToText, &name, 1, &out, 1, PROPHANDLING_WRONG_PARAM_COUNT},
        {cpRepresentationToText, nullptr, 0, &out, 1, PROPHANDLING_WRONG_PARAM_COUNT},
        {cpTranslationDictEntry, &name, 1, &out, 1, PROPHANDLING_WRONG_PARAM_COUNT},
    };
    for (const Case& c : cases) {
        // Filled again for each case, so that a record written by one row cannot hide behind the
        // next.
        out = tv(0xEEEE, kFill);
        EXPECT_EQ(qxCompGetParam(gain_, c.id, c.in, c.inCount, c.out, c.outCount), c.rc) << c.id;
        EXPECT_EQ(out.type, 0xEEEEu) << c.id;
    }
    // A null text where a name is read is bad input, not a crash.
    for (int id : {cpFindComponent, cpNameExists})
        EXPECT_EQ(get(gain_, id, {tvText(nullptr)}).rc, PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(get(sub_, cpFindListByPath, {tvText(nullptr)}).rc,
              PROPHANDLING_INVALID_INPUT_PARAMETER);
    // Optional inputs of the entry count: none at all is fine.
    EXPECT_EQ(get(sub_, cpCountEntries).rc, 0);
}

TEST_F(Params, FailuresAreLogged) {
    LogCapture log;
    // The log line names the export that failed and gives the code both as a number and as a name.
    EXPECT_EQ(get(gain_, 16).rc, PROPHANDLING_UNSUPPORTED_PARAMETER);
    EXPECT_NE(log.text().find("qxCompGetParam("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Unsupported parameter(-2008(PROPHANDLING_UNSUPPORTED_PARAMETER))"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(set(gain_, cpDocString, {}), PROPHANDLING_WRONG_PARAM_COUNT);
    EXPECT_NE(log.text().find("Wrong parameter count. Expected: 1, got: 0."), std::string::npos)
        << log.text();
}

// ---- reads ------------------------------------------------------------------------------------

TEST_F(Params, HandlesOfListsAndSiblings) {
    const uint32_t id = list_ & 0xFFFF0000u;
    EXPECT_EQ(get32(sub_, cpListOwnHandle), subOwn_);
    EXPECT_EQ(get32(sub_, cpOwnerList), 0xFFFFFFFFu);  // Setting is top-level
    EXPECT_EQ(get32(a_, cpOwnerList), sub_);           // Sub's entry in Setting
    // The owner can be asked with the list's own handle too, and the answer is the entry in the
    // parent, not the parent's own handle.
    EXPECT_EQ(get32(subOwn_, cpOwnerList), sub_);
    // No list was derived here, so all three directions answer 0xFFFFFFFF for none.
    for (int rel : {cpFirstDerivedList, cpBaseList, cpNextDerivedList})
        EXPECT_EQ(get32(sub_, rel), 0xFFFFFFFFu) << rel;
    EXPECT_EQ(get32(sub_, cpIsDerived), 0u);
    EXPECT_EQ(get32(gain_, cpIsDerived), 0u);
    // Without a base list each entry is defined where it stands and names itself.
    EXPECT_EQ(get32(sub_, cpDefiningEntry), sub_);
    EXPECT_EQ(get32(gain_, cpDefiningEntry), gain_);
    EXPECT_EQ(get32(list_, cpFindComponent, {tvText("Ratio")}), ratio_);
    EXPECT_EQ(get(list_, cpFindComponent, {tvText("Nope")}).rc, PROPHANDLING_COMPONENT_NOT_FOUND);
    // The signature is part of a method's name, so "Run" alone is not found. The handle points to
    // an empty slot, which shows that only its list half is used.
    EXPECT_EQ(get32(empty_, cpNameExists, {tvText("Run@vi")}), 1u);
    EXPECT_EQ(get32(empty_, cpNameExists, {tvText("Run")}), 0u);

    struct Case {
        ComponentHandle h;
        int id;
        uint32_t expected;
    };
    // Moving to the next sibling skips gaps: both slot 2 and the empty slot 3 lead to slot 4.
    // After the last entry, from a slot beyond the end and from the list's own handle, the answer
    // has the low half FFFF, which is the list's own handle again.
    const Case cases[] = {
        {gain_, cpIsValid, 1},          {empty_, cpIsValid, 0},
        {list_, cpIsValid, 0},          {id | 7, cpIsValid, 0},
        {gain_, cpNextSibling, id | 1}, {method_, cpNextSibling, id | 4},
        {ratio_, cpNextSibling, id | 0xFFFF}, {list_, cpNextSibling, id | 0xFFFF},
        {id | 9, cpNextSibling, id | 0xFFFF}, {empty_, cpNextSibling, id | 4},
        {list_, cpFirstSibling, id | 0}, {ratio_, cpLastSibling, id | 4},
        {list_, cpLastSibling, id | 4}, {sub_, cpFirstChild, subOwn_ & 0xFFFF0000u},
        {sub_, cpListSize, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(get32(cases[i].h, cases[i].id), cases[i].expected) << "case " << i;

    // An empty list: its own handle stands for "none".
    const ComponentHandle bare = create("Bare", 0, 3);
    EXPECT_EQ(get32(bare, cpFirstSibling), bare);
    EXPECT_EQ(get32(bare, cpLastSibling), bare);
    ComponentHandle bareEntry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(list_, bare, &bareEntry), 0);
    EXPECT_EQ(get32(bareEntry, cpFirstChild), bare);
    EXPECT_EQ(get32(bareEntry, cpListSize), 0u);
    // 0xFFFF means that there is no empty slot, both for a list without slots and for a full one.
    EXPECT_EQ(get32(bareEntry, cpFirstFreeIndex), 0xFFFFu);
    EXPECT_EQ(get32(sub_, cpFirstFreeIndex), 0xFFFFu); // every slot occupied
    // A list with gaps: the first empty slot.
    ComponentHandle sized = create("Sized", 3, 3);
    ComponentHandle sizedEntry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(list_, sized, &sizedEntry), 0);
    ComponentHandle p = (sized & 0xFFFF0000u) | 0u;
    ASSERT_EQ(qxPropListRegisterProp(sized, "P0", vtInt, 1, 3, nullptr, &p), 0);
    EXPECT_EQ(get32(sizedEntry, cpFirstFreeIndex), 1u);
    EXPECT_EQ(get32(sizedEntry, cpListSize), 3u);
}

TEST_F(Params, NamesTypesFlagsAndTexts) {
    EXPECT_EQ(getText(gain_, cpName), "Gain");
    EXPECT_EQ(getText(method_, cpName), "Run@vi");
    // The signature is the part of the name behind the @.
    EXPECT_EQ(getText(method_, cpMethodSignature), "vi");
    EXPECT_EQ(getText(ratio_, cpFormatString), "%f");
    EXPECT_EQ(getText(gain_, cpDocString), "");
    EXPECT_EQ(getText(gain_, cpDisplayName), "");
    EXPECT_EQ(get32(gain_, cpType), static_cast<uint32_t>(ctPropInt));
    EXPECT_EQ(get32(sub_, cpType), static_cast<uint32_t>(ctList));
    EXPECT_EQ(get32(gain_, cpValCount), 2u);
    EXPECT_EQ(get32(gain_, cpDefaultValCount), 2u);
    // 0xFFFFFFFF stands for unlimited.
    EXPECT_EQ(get32(gain_, cpMaxValCount), 0xFFFFFFFFu);
    EXPECT_EQ(get32(gain_, cpMaxBinaryBufferSize), 0xFFFFFFFFu);
    EXPECT_EQ(get32(gain_, cpHasLimit, {tv(ptInt, static_cast<uint32_t>(plMax))}), 0u);
    int32_t mx = 9;
    int64_t slot = mx;
    ValArray a{vtInt, 0, 1, &slot};
    // Limits are written through the same export as values, with plMax in place of a value index.
    // The minimum is still missing afterwards, so each limit is tracked on its own.
    ASSERT_EQ(qxPropSetVal(gain_, &a, plMax, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(get32(gain_, cpHasLimit, {tv(ptInt, static_cast<uint32_t>(plMax))}), 1u);
    EXPECT_EQ(get32(gain_, cpHasLimit, {tv(ptInt, static_cast<uint32_t>(plMin))}), 0u);

    // Flags: shared and entry flags together, cfInvisible also from an invisible list above.
    EXPECT_EQ(get32(leaf_, cpFlags), 3u);
    // The flag is set only on Sub's entry. Leaf lies two lists further down, in Deep, and still
    // reports it, although nothing was written to Leaf.
    ASSERT_EQ(set(sub_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, cfInvisible)}), 0);
    EXPECT_EQ(get32(sub_, cpFlags), 3u | cfInvisible);
    EXPECT_EQ(get32(leaf_, cpFlags), 3u | cfInvisible);
    EXPECT_EQ(bufferText(leaf_, cpFlagsText, 64, {tvText(" | ")}),
              "cfInvisible | cfWriteAccess | cfReadAccess");
    // An empty separator is valid and simply joins the names; only a missing text is refused.
    EXPECT_EQ(bufferText(gain_, cpFlagsText, 64, {tvText("")}), "cfWriteAccesscfReadAccess");

    EXPECT_EQ(bufferText(gain_, cpTypeText, 64), "32 bit integer property");
    EXPECT_EQ(bufferText(sub_, cpTypeText, 64), "list");
    EXPECT_EQ(bufferText(method_, cpTypeText, 64), "method");
    EXPECT_EQ(bufferText(gain_, cpVisibilityText, 64), "Beginner");
    EXPECT_EQ(bufferText(gain_, cpRepresentationText, 64), "Undefined");
    struct Conv {
        int id;
        int32_t value;
        const char* text;
    };
    // The values sit on both sides of the range ends. A number outside is no failure: the call
    // succeeds and writes the "Unknown" text.
    for (const Conv& c : {Conv{cpVisibilityToText, 3, "Invisible"},
                          Conv{cpVisibilityToText, 4, "Unknown visibility"},
                          Conv{cpVisibilityToText, -1, "Unknown visibility"},
                          Conv{cpRepresentationToText, 9, "DirectoryName"},
                          Conv{cpRepresentationToText, 10, "Unknown representation"}})
        EXPECT_EQ(bufferText(gain_, c.id, 64, {tv(ptInt, static_cast<uint32_t>(c.value))}), c.text)
            << c.value;
}

TEST_F(Params, ThirtyTwoBitResultsKeepTheHighHalfOfTheCallersRecord) {
    for (int id : {cpValCount, cpFlags, cpType, cpIsValid, cpFirstSibling, cpVisibility,
                   cpRepresentation, cpChangeMethodDisabled}) {
        Result r = get(gain_, id);
        ASSERT_EQ(r.rc, 0) << id;
        // These results are 32 bits wide, so the upper half must still be A5A5A5A5. Callers have
        // to read value.u or value.i and not the full 64 bits.
        EXPECT_EQ(r.out[0].value.u64 >> 32, kFill >> 32) << id;
    }
    // User data is the counterpart: it uses all 64 bits, and nothing of the pattern may remain.
    ASSERT_EQ(set(gain_, cpUserData, {tv(ptOpaque, 0x123456789ABCDEF0ull)}), 0);
    Result r = get(gain_, cpUserData);
    EXPECT_EQ(r.out[0].value.u64, 0x123456789ABCDEF0ull);
}

TEST_F(Params, TextsIntoCallerBuffersAreCutToTheirSize) {
    const std::string type = "32 bit integer property";
    const uint32_t n = static_cast<uint32_t>(type.size());
    // The type text has 23 characters and needs 24 bytes with its terminator. At 23 bytes it is
    // cut to 22 characters, and at 1 byte only the terminator fits. A cut text is still
    // terminated, but the call reports -2031.
    EXPECT_EQ(bufferText(gain_, cpTypeText, n + 1), type);
    EXPECT_EQ(bufferText(gain_, cpTypeText, n), "<-2031>" + type.substr(0, n - 1));
    EXPECT_EQ(bufferText(gain_, cpTypeText, 1), "<-2031>");
    EXPECT_EQ(bufferText(gain_, cpVisibilityToText, 3, {tv(ptInt, 2)}), "<-2031>Gu");
    EXPECT_EQ(bufferText(gain_, cpFlagsText, 5, {tvText(",")}), "<-2031>cfWr");

    // A size of 0 or a null buffer: nothing written, the same failure.
    LogCapture log;
    // With a size of 0 there is no room even for the terminator, so the buffer stays as it was.
    EXPECT_EQ(bufferText(gain_, cpRepresentationText, 0), "<-2031>");
    const TypedValue size = tv(ptUInt, 64);
    // This goes to the export directly because the get helper would leave the fill pattern in the
    // pointer when no buffer is given, and that is not a null pointer.
    TypedValue noBuffer = tv(0xEEEE, 0);
    EXPECT_EQ(qxCompGetParam(gain_, cpTypeText, &size, 1, &noBuffer, 1),
              PROPHANDLING_INPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(noBuffer.type, 0xEEEEu);
    const std::string logged = log.text();
    EXPECT_NE(logged.find("The user supplied input buffer was too small for the result while "
                          "accessing component Gain"),
              std::string::npos)
        << logged;
    log.clear();
    EXPECT_EQ(bufferText(gain_, cpRepresentationToText, 2, {tv(ptInt, 1)}), "<-2031>L");
    // A conversion works without a component, so this message names none and the code follows the
    // word result at once. The message for cpTypeText above does name Gain.
    EXPECT_NE(log.text().find("The user supplied input buffer was too small for the "
                              "result(-2031"),
              std::string::npos)
        << log.text();

    // The separator of the flags text must be a text record.
    EXPECT_EQ(bufferText(gain_, cpFlagsText, 64, {tv(ptUInt, 0)}), "<-2029>");
    EXPECT_EQ(bufferText(gain_, cpFlagsText, 64, {tvText(nullptr)}), "<-2029>");
    // One separator too many gives the same code as a bad separator, not the count error that
    // other IDs report.
    EXPECT_EQ(bufferText(gain_, cpFlagsText, 64, {tvText(","), tvText(",")}), "<-2029>");
}

TEST_F(Params, PathLookupWalksListsOnly) {
    struct Case {
        const char* path;
        int rc;
        ComponentHandle expected;
    };
    // Leading, doubled and trailing slashes are ignored, and a path with no names succeeds with
    // 0xFFFFFFFF. Each part has to be a list, so "Sub/Deep/Leaf/x" already fails at Leaf. Upper
    // and lower case matter: "sub" is not found.
    const Case cases[] = {
        {"Sub", 0, sub_},
        {"Sub//Deep/", 0, deep_},
        {"/Sub/Deep", 0, deep_},
        {"", 0, 0xFFFFFFFFu},
        {"///", 0, 0xFFFFFFFFu},
        {"Gain", PROPHANDLING_NOT_A_LIST, 0},
        {"Sub/A", PROPHANDLING_NOT_A_LIST, 0},
        {"Sub/Deep/Leaf/x", PROPHANDLING_NOT_A_LIST, 0},
        {"Sub/Nope", PROPHANDLING_COMPONENT_NOT_FOUND, 0},
        {"sub", PROPHANDLING_COMPONENT_NOT_FOUND, 0},
    };
    // The lookup needs a list entry to start from, and Setting has none until it belongs to
    // another list. The paths begin inside Setting, so its own name does not appear in them.
    const ComponentHandle top = create("Top", 0, 3);
    ComponentHandle settingEntry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(top, list_, &settingEntry), 0);
    for (const Case& c : cases) {
        Result r = get(settingEntry, cpFindListByPath, {tvText(c.path)});
        EXPECT_EQ(r.rc, c.rc) << c.path;
        // Failing rows hold 0 only as a filler, so the handle is compared only after a success.
        if (c.rc == 0) {
            EXPECT_EQ(r.out[0].value.u, c.expected) << c.path;
        }
    }
    LogCapture log;
    EXPECT_EQ(get(settingEntry, cpFindListByPath, {tvText("Sub/Nope")}).rc,
              PROPHANDLING_COMPONENT_NOT_FOUND);
    // The message names the part that was missing and the list in which the walk stopped, not the
    // whole path.
    EXPECT_NE(log.text().find("Component 'Nope' is no member of list Sub"), std::string::npos)
        << log.text();
}

TEST_F(Params, TranslationDictionaryEntries) {
    const ComponentHandle i64 = addProp(list_, "Big", vtInt64, 1);
    const ComponentHandle ptr = addProp(list_, "Ptr", vtPtr, 1);
    ASSERT_EQ(qxPropRegisterTranslationEntry(gain_, "low", -7, 0), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(gain_, "high", 12, 0), 0);
    double half = 0.5;
    int64_t halfBits;
    // Registration takes every value as a 64-bit integer, so a double is handed over by its bits.
    // A plain conversion would turn 0.5 into 0.
    std::memcpy(&halfBits, &half, 8);
    ASSERT_EQ(qxPropRegisterTranslationEntry(ratio_, "half", halfBits, 0), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(i64, "huge", 0x100000000ll, 0), 0);
    EXPECT_EQ(get32(gain_, cpTranslationDictSize), 2u);
    EXPECT_EQ(get32(a_, cpTranslationDictSize), 0u);

    struct Case {
        ComponentHandle h;
        uint32_t index;
        const char* name;
        unsigned type;
        uint64_t value;
    };
    // The index follows the order of registration: low was added first and is 0, high is 1. The
    // value -7 comes back in 32 bits as 0xFFFFFFF9.
    for (const Case& c : {Case{gain_, 1, "high", ptInt, 12}, Case{gain_, 0, "low", ptInt, 0xFFFFFFF9u},
                          Case{ratio_, 0, "half", ptDouble, static_cast<uint64_t>(halfBits)},
                          Case{i64, 0, "huge", ptInt64, 0x100000000ull}}) {
        Result r = get(c.h, cpTranslationDictEntry, {tv(ptUInt, c.index)}, 2);
        ASSERT_EQ(r.rc, 0) << c.name;
        EXPECT_STREQ(r.out[0].value.s, c.name);
        EXPECT_EQ(r.out[1].type, c.type) << c.name;
        // For an int only the low half is written and the fill pattern remains above it, so
        // comparing 64 bits would fail.
        const uint64_t got = c.type == ptInt ? r.out[1].value.u : r.out[1].value.u64;
        EXPECT_EQ(got, c.value) << c.name;
    }
    // Two entries have the indexes 0 and 1, so 2 is the first one outside.
    EXPECT_EQ(get(gain_, cpTranslationDictEntry, {tv(ptUInt, 2)}, 2).rc,
              PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(get(gain_, cpTranslationDictEntry, {tv(ptUInt, 0)}, 1).rc,
              PROPHANDLING_WRONG_PARAM_COUNT);
    EXPECT_EQ(get(a_, cpTranslationDictEntry, {tv(ptUInt, 0)}, 2).rc,
              PROPHANDLING_PROP_TRANSLATION_TABLE_NOT_DEFINED);
    // Whether a pointer property accepts an entry at all is left open. If it does, reading the
    // entry must fail and must not have written the name into the first record either.
    if (qxPropRegisterTranslationEntry(ptr, "p", 8, 0) == 0) {
        Result r = get(ptr, cpTranslationDictEntry, {tv(ptUInt, 0)}, 2);
        EXPECT_EQ(r.rc, PROPHANDLING_INVALID_PROP_VALUE_TYPE);
        EXPECT_EQ(r.out[0].type, 0xEEEEu);
    }
}

TEST_F(Params, CountingEntriesByFlagsAndKinds) {
    const ComponentHandle ro = addProp(list_, "ReadOnly", vtInt, 1, cfReadAccess);
    const ComponentHandle hidden = addProp(list_, "Hidden", vtInt, 1, 3 | cfInvisible);
    (void)ro;
    (void)hidden;
    // Setting: Gain, Sub, Run@vi, Ratio, ReadOnly, Hidden (entry flag only).
    struct Case {
        std::vector<TypedValue> in;
        uint32_t count;
    };
    // The first record holds flags an entry must have, the second flags it must not have, and the
    // third leaves out kinds. Five of six entries are writable, and ReadOnly is the remaining one.
    // Mask 0x8 leaves 2 entries, 0x2 with 0x4 leaves the other 4, and 0xE leaves none. With the
    // type ptInt the mask is ignored and all 6 count.
    const Case cases[] = {
        {{}, 6},
        {{tv(ptComponentFlag, cfWriteAccess)}, 5},
        {{tv(ptUInt, cfWriteAccess)}, 6}, // not a flag record: ignored
        {{tv(ptComponentFlag, 0), tv(ptComponentFlag, cfWriteAccess)}, 1},
        {{tv(ptComponentFlag, cfInvisible)}, 0}, // entry flags do not count
        {{tv(ptComponentFlag, 0), tv(ptComponentFlag, 0), tv(ptUInt, 0x8)}, 2},
        {{tv(ptComponentFlag, 0), tv(ptComponentFlag, 0), tv(ptUInt, 0x2 | 0x4)}, 4},
        {{tv(ptComponentFlag, 0), tv(ptComponentFlag, 0), tv(ptInt, 0xE)}, 6},
        {{tv(ptComponentFlag, 0), tv(ptComponentFlag, 0), tv(ptUInt, 0xE)}, 0},
    };
    const ComponentHandle top = create("Top", 0, 3);
    ComponentHandle settingEntry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(top, list_, &settingEntry), 0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(get32(settingEntry, cpCountEntries, cases[i].in), cases[i].count) << "case " << i;
}

TEST_F(Params, CompareValuesAndBinarySize) {
    const ComponentHandle other = addProp(list_, "Other", vtInt, 2);
    // Both properties are new and hold two equal values each, so they compare as 0. The result is
    // signed and has to be cast back from the unsigned read.
    EXPECT_EQ(static_cast<int32_t>(get32(gain_, cpCompareValues, {tv(ptHandle, other)})), 0);
    int64_t v[2] = {1, 5};
    ValArray a{vtInt, 0, 2, v};
    ASSERT_EQ(qxPropSetVal(other, &a, 0, 1, nullptr, 0, 0), 0);
    EXPECT_NE(static_cast<int32_t>(get32(gain_, cpCompareValues, {tv(ptHandle, other)})), 0);
    // A different type, and in the next line a different number of values (1 against 2), gives the
    // result -1 while the call itself succeeds. Only an operand that is no property makes the call
    // fail.
    EXPECT_EQ(static_cast<int32_t>(get32(gain_, cpCompareValues, {tv(ptHandle, ratio_)})), -1);
    EXPECT_EQ(static_cast<int32_t>(get32(a_, cpCompareValues, {tv(ptHandle, gain_)})), -1);
    EXPECT_EQ(get(gain_, cpCompareValues, {tv(ptHandle, sub_)}).rc, PROPHANDLING_NOT_A_PROPERTY);
    EXPECT_EQ(get(gain_, cpCompareValues, {tv(ptHandle, 0x0300FFFFu)}).rc,
              PROPHANDLING_LIST_ID_INVALID);

    const ComponentHandle blob = addProp(list_, "Blob", vtString, 1, 3 | cfContainsBinaryData);
    // The zero in the middle shows that the length comes from the size record and not from a
    // terminator: all 5 bytes are counted.
    const char bytes[5] = {1, 2, 0, 4, 5};
    uint64_t block = reinterpret_cast<uintptr_t>(bytes);
    ValArray b{vtString, 0, 1, &block};
    TypedValue size = tv(ptUInt, 5);
    ASSERT_EQ(qxPropSetVal(blob, &b, 0, 2, &size, 1, 0), 0);
    EXPECT_EQ(get32(blob, cpValBufferSize, {tv(ptInt, 0)}), 5u);
    EXPECT_EQ(get(blob, cpValBufferSize, {tv(ptInt, 3)}).rc, PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    // Read as ptInt this is -1. Negative indexes mean limits elsewhere, but here they are out of
    // bounds like index 3.
    EXPECT_EQ(get(blob, cpValBufferSize, {tv(ptInt, 0xFFFFFFFFu)}).rc,
              PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
}

// ---- changes ----------------------------------------------------------------------------------

TEST_F(Params, SettingOneFlag) {
    struct Case {
        uint32_t mask;
        int rc;
    };
    const int bad = PROPHANDLING_INVALID_PROP_VALUE, locked = PROPHANDLING_NO_WRITE_RIGHTS;
    // The mask must have exactly one bit: 0x3 has two and 0 has none. 0x80000000 has one, yet it
    // is refused as a bad value as well. The other rows are single flags that cannot be changed
    // after creation and are reported as missing write rights.
    for (const Case& c : {Case{0x3, bad}, Case{0, bad}, Case{0x80000000u, bad},
                          Case{cfFixedSize, locked}, Case{cfAllowValueCombinations, locked},
                          Case{cfNotAvailable, locked}, Case{cfContainsBinaryData, locked},
                          Case{cfAlwaysForceUpdate, locked}, Case{0x8, locked},
                          Case{0x4000, locked}}) {
        EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, c.mask)}), c.rc)
            << c.mask;
        EXPECT_EQ(get32(gain_, cpFlags), 3u) << c.mask;
    }
    {
        LogCapture log;
        EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, 0x3)}),
                  PROPHANDLING_INVALID_PROP_VALUE);
        EXPECT_NE(log.text().find("EProperty: Property 'Gain': Only a single component flag can be "
                                  "modified at a given time. bit mask got: 0x00000003"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1)}), PROPHANDLING_WRONG_PARAM_COUNT);

    // An entry flag: set twice, one notification (attributes changed).
    const uint32_t asList = cfShouldBeDisplayedAsList;
    uint32_t c0 = changes(gain_), a0 = attrChanges(gain_);
    // The second round finds the flag already set and must not notify, so both counters rise by
    // one in total.
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, asList)}), 0);
    EXPECT_EQ(get32(gain_, cpFlags), 3u | cfShouldBeDisplayedAsList);
    EXPECT_EQ(changes(gain_), c0 + 1);
    EXPECT_EQ(attrChanges(gain_), a0 + 1);
    ASSERT_EQ(set(gain_, cpFlags, {tv(ptUInt, 0), tv(ptComponentFlag, asList)}), 0);
    EXPECT_EQ(get32(gain_, cpFlags), 3u);

    // A shared flag counts in the shared data and notifies without attributes.
    c0 = changes(gain_);
    a0 = attrChanges(gain_);
    // Any nonzero value sets the flag; the 7 is not stored. Repeating it with 1 is therefore no
    // change and leaves the counters alone.
    ASSERT_EQ(set(gain_, cpFlags, {tv(ptUInt, 7), tv(ptComponentFlag, cfDisallowSerialize)}), 0);
    EXPECT_EQ(get32(gain_, cpFlags), 3u | cfDisallowSerialize);
    EXPECT_EQ(changes(gain_), c0 + 2); // shared counter + component counter
    EXPECT_EQ(attrChanges(gain_), a0 + 1);
    ASSERT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, cfDisallowSerialize)}), 0);
    EXPECT_EQ(changes(gain_), c0 + 2);

    // Clearing cfWriteAccess locks the component until forced.
    ASSERT_EQ(set(gain_, cpFlags, {tv(ptUInt, 0), tv(ptComponentFlag, cfWriteAccess)}), 0);
    EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, cfWriteAccess)}),
              PROPHANDLING_NO_WRITE_RIGHTS);
    // Only force can give the write right back, since the check looks at the very flag that was
    // cleared. cfDisallowSerialize was set earlier and has to survive both changes.
    EXPECT_EQ(set(gain_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, cfWriteAccess)}, 1), 0);
    EXPECT_EQ(get32(gain_, cpFlags), 3u | cfDisallowSerialize);
    // Lists and methods take flags the same way.
    ASSERT_EQ(set(method_, cpFlags, {tv(ptUInt, 1), tv(ptComponentFlag, cfNotImplemented)}), 0);
    EXPECT_EQ(get32(method_, cpFlags), 3u | cfNotImplemented);
}

TEST_F(Params, TextAttributes) {
    for (int id : {cpDocString, cpDisplayName}) {
        const uint32_t c0 = changes(gain_);
        ASSERT_EQ(set(gain_, id, {tvText("Amplification")}), 0) << id;
        EXPECT_EQ(getText(gain_, id), "Amplification");
        const uint32_t c1 = changes(gain_);
        // The counter that is read adds up both, so one change of shared data shows as 2. Compare
        // list texts below, where a change shows as 1.
        EXPECT_EQ(c1, c0 + 2) << id; // the shared data and the component count it
        ASSERT_EQ(set(gain_, id, {tvText("Amplification")}), 0);
        EXPECT_EQ(changes(gain_), c1) << "unchanged text notifies nothing, id " << id;
        EXPECT_EQ(set(gain_, id, {tvText(nullptr)}), PROPHANDLING_INVALID_INPUT_PARAMETER);
        EXPECT_EQ(set(gain_, id, {tvText("a"), tvText("b")}), PROPHANDLING_WRONG_PARAM_COUNT);
        EXPECT_EQ(set(gain_, id, {}), PROPHANDLING_WRONG_PARAM_COUNT);
        EXPECT_EQ(qxCompSetParam(gain_, id, nullptr, 1, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
        ASSERT_EQ(set(sub_, id, {tvText("Sub text")}), 0);
        EXPECT_EQ(getText(sub_, id), "Sub text");
    }
    const ComponentHandle ro = addProp(list_, "ReadOnly", vtInt, 1, cfReadAccess);
    // Texts need write access even though they are not values; force gets past that.
    EXPECT_EQ(set(ro, cpDocString, {tvText("x")}), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(set(ro, cpDocString, {tvText("x")}, 1), 0);
    EXPECT_EQ(getText(ro, cpDocString), "x");

    // List texts: user text and content descriptor.
    for (int id : {cpListUserText, cpContentDescriptor}) {
        const uint32_t c0 = changes(sub_);
        ASSERT_EQ(set(sub_, id, {tvText("camera")}), 0);
        EXPECT_EQ(getText(sub_, id), "camera");
        EXPECT_EQ(changes(sub_), c0 + 1) << id;
        ASSERT_EQ(set(sub_, id, {tvText("camera")}), 0);
        EXPECT_EQ(changes(sub_), c0 + 1) << id;
        EXPECT_EQ(set(sub_, id, {tvText(nullptr)}), PROPHANDLING_INVALID_INPUT_PARAMETER);
        // The user text and the content descriptor belong to lists, so a property is refused
        // although doc string and display name work on both.
        EXPECT_EQ(set(gain_, id, {tvText("x")}), PROPHANDLING_NOT_A_LIST);
    }
}

TEST_F(Params, UserValuesVisibilityRepresentationAndDisablingFlags) {
    // The user value always notifies; the shared one only on a change, without attributes.
    uint32_t c0 = changes(gain_), a0 = attrChanges(gain_);
    // The same value is stored twice and each store counts, so both counters end 2 higher.
    for (int k = 0; k < 2; ++k) ASSERT_EQ(set(gain_, cpUserData, {tv(ptOpaque, 77)}), 0);
    EXPECT_EQ(changes(gain_), c0 + 2);
    EXPECT_EQ(attrChanges(gain_), a0 + 2);
    EXPECT_EQ(get(gain_, cpUserData).out[0].value.u64, 77u);

    struct Case {
        int id;
        uint64_t value;
        unsigned type;
    };
    // For these three one change adds 2 to the change counter, but only 1 to the attribute
    // counter. Storing the same value again adds nothing.
    for (const Case& c : {Case{cpSharedUserData, 0x1122334455667788ull, ptPointer},
                          Case{cpVisibility, cvGuru, ptVisibility},
                          Case{cpRepresentation, crHexNumber, ptRepresentation}}) {
        c0 = changes(gain_);
        a0 = attrChanges(gain_);
        ASSERT_EQ(set(gain_, c.id, {tv(c.type, c.value)}), 0) << c.id;
        Result r = get(gain_, c.id);
        EXPECT_EQ(r.out[0].type, c.type);
        // Only the pointer fills 64 bits. The other two write 32, and the upper half still holds
        // the fill pattern.
        EXPECT_EQ(c.type == ptPointer ? r.out[0].value.u64 : r.out[0].value.u, c.value) << c.id;
        EXPECT_EQ(changes(gain_), c0 + 2) << c.id;
        EXPECT_EQ(attrChanges(gain_), a0 + 1) << c.id; // shared counter only
        ASSERT_EQ(set(gain_, c.id, {tv(c.type, c.value)}), 0);
        EXPECT_EQ(changes(gain_), c0 + 2) << c.id;
    }
    EXPECT_EQ(bufferText(gain_, cpVisibilityText, 16), "Guru");
    EXPECT_EQ(bufferText(gain_, cpRepresentationText, 16), "HexNumber");

    // A component more visible than a list above it: a warning, and the change all the same.
    ASSERT_EQ(set(sub_, cpVisibility, {tv(ptVisibility, cvExpert)}), 0);
    {
        LogCapture log;
        // Beginner makes A more visible than Sub, which was just set to Expert. The mismatch is
        // only logged, so callers cannot learn of it from the return code.
        ASSERT_EQ(set(a_, cpVisibility, {tv(ptVisibility, cvBeginner)}), 0);
        EXPECT_NE(log.text().find("Sub-Component: A(desired visibility: Beginner), Parent: "
                                  "Sub(visibility: Expert)."),
                  std::string::npos)
            << log.text();
    }

    // Change method flag notifies on a change; change callback flag never.
    c0 = changes(gain_);
    ASSERT_EQ(set(gain_, cpChangeMethodDisabled, {tv(ptInt, 1)}), 0);
    EXPECT_EQ(get32(gain_, cpChangeMethodDisabled), 1u);
    EXPECT_EQ(changes(gain_), c0 + 1);
    ASSERT_EQ(set(gain_, cpChangeMethodDisabled, {tv(ptInt, 1)}), 0);
    EXPECT_EQ(changes(gain_), c0 + 1);
    // Three real changes in a row, so that a counter reacting to just one direction would show up
    // as well.
    ASSERT_EQ(set(gain_, cpChangeCallbackDisabled, {tv(ptInt, 1)}), 0);
    ASSERT_EQ(set(gain_, cpChangeCallbackDisabled, {tv(ptInt, 0)}), 0);
    ASSERT_EQ(set(gain_, cpChangeCallbackDisabled, {tv(ptInt, 1)}), 0);
    EXPECT_EQ(get32(gain_, cpChangeCallbackDisabled), 1u);
    EXPECT_EQ(changes(gain_), c0 + 1);

    // The write check guards the disabling flags, not the user values.
    const ComponentHandle ro = addProp(list_, "ReadOnly", vtInt, 1, cfReadAccess);
    EXPECT_EQ(set(ro, cpChangeMethodDisabled, {tv(ptInt, 1)}), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(set(ro, cpChangeCallbackDisabled, {tv(ptInt, 1)}), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(set(ro, cpChangeCallbackDisabled, {tv(ptInt, 1)}, 1), 0);
    // User data and visibility can be stored without write access and without force, unlike the
    // two flags before.
    EXPECT_EQ(set(ro, cpUserData, {tv(ptOpaque, 1)}), 0);
    EXPECT_EQ(set(ro, cpVisibility, {tv(ptVisibility, 1)}), 0);
}

TEST_F(Params, ValueCounts) {
    // Set ID 41 below the count shrinks; above it only the maximum changes.
    ASSERT_EQ(set(gain_, cpValCount, {tv(ptUInt, 5)}), 0);
    EXPECT_EQ(get32(gain_, cpValCount), 5u);
    // Lowering the maximum below the 5 stored values cuts the property to 3.
    ASSERT_EQ(set(gain_, cpMaxValCount, {tv(ptUInt, 3)}), 0);
    EXPECT_EQ(get32(gain_, cpMaxValCount), 3u);
    EXPECT_EQ(get32(gain_, cpValCount), 3u);
    // The maximum of 3 does not refuse this count of 4. Raising the maximum to 10 afterwards
    // leaves the 4 values as they are and counts as one change.
    ASSERT_EQ(set(gain_, cpValCount, {tv(ptUInt, 4)}), 0);
    const uint32_t c0 = changes(gain_);
    ASSERT_EQ(set(gain_, cpMaxValCount, {tv(ptUInt, 10)}), 0);
    EXPECT_EQ(get32(gain_, cpValCount), 4u);
    EXPECT_EQ(changes(gain_), c0 + 1);
    ASSERT_EQ(set(gain_, cpMaxValCount, {tv(ptUInt, 10)}), 0);
    EXPECT_EQ(changes(gain_), c0 + 1);
    ASSERT_EQ(set(gain_, cpMaxValCount, {tv(ptUInt, 0xFFFFFFFFu)}), 0); // unlimited again

    // Set ID 40: the default count, and the maximum with it.
    ASSERT_EQ(set(gain_, cpDefaultValCount, {tv(ptUInt, 2)}), 0);
    EXPECT_EQ(get32(gain_, cpDefaultValCount), 2u);
    EXPECT_EQ(get32(gain_, cpMaxValCount), 2u);
    EXPECT_EQ(get32(gain_, cpValCount), 2u);
    ASSERT_EQ(set(gain_, cpDefaultValCount, {tv(ptUInt, 6)}), 0);
    EXPECT_EQ(get32(gain_, cpMaxValCount), 6u);
    EXPECT_EQ(get32(gain_, cpValCount), 2u);
    // A maximum below the default count is no lock: the default count can still be set.
    ASSERT_EQ(set(gain_, cpMaxValCount, {tv(ptUInt, 1)}), 0);
    ASSERT_EQ(set(gain_, cpDefaultValCount, {tv(ptUInt, 1)}), 0);
    EXPECT_EQ(get32(gain_, cpDefaultValCount), 1u);

    // No property holds zero values.
    for (int id : {cpDefaultValCount, cpMaxValCount})
        EXPECT_EQ(set(gain_, id, {tv(ptUInt, 0)}), PROPHANDLING_INVALID_INPUT_PARAMETER) << id;
    EXPECT_EQ(get32(gain_, cpMaxValCount), 1u);

    // Fixed size: shrinking needs force, and a refusal stores nothing.
    const ComponentHandle fixed = addProp(list_, "Fixed", vtInt, 4, 3 | cfFixedSize);
    EXPECT_EQ(get32(fixed, cpMaxValCount), 4u);
    for (int id : {cpMaxValCount, cpDefaultValCount, cpValCount}) {
        // All three counts are read again after each refusal, because setting one of them can
        // change the others.
        EXPECT_EQ(set(fixed, id, {tv(ptUInt, 2)}), PROPHANDLING_NO_MODIFY_SIZE_RIGHTS) << id;
        EXPECT_EQ(get32(fixed, cpMaxValCount), 4u) << id;
        EXPECT_EQ(get32(fixed, cpDefaultValCount), 4u) << id;
        EXPECT_EQ(get32(fixed, cpValCount), 4u) << id;
    }
    ASSERT_EQ(set(fixed, cpDefaultValCount, {tv(ptUInt, 2)}, 1), 0);
    EXPECT_EQ(get32(fixed, cpValCount), 2u);

    // Counts are written through the write lookup.
    const ComponentHandle ro = addProp(list_, "ReadOnly", vtInt, 1, cfReadAccess);
    for (int id : {cpValCount, cpDefaultValCount, cpMaxValCount, cpMaxBinaryBufferSize})
        EXPECT_EQ(set(ro, id, {tv(ptUInt, 3)}), PROPHANDLING_NO_WRITE_RIGHTS) << id;
    // The counts exist only on properties: a list entry is of the wrong kind, while an empty slot
    // and the list's own handle name no component at all.
    EXPECT_EQ(set(sub_, cpValCount, {tv(ptUInt, 3)}), PROPHANDLING_NOT_A_PROPERTY);
    EXPECT_EQ(set(empty_, cpValCount, {tv(ptUInt, 3)}), PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(set(list_, cpValCount, {tv(ptUInt, 3)}), PROPHANDLING_COMPONENT_ID_INVALID);
}

TEST_F(Params, BinaryLimitAndInvalidate) {
    const ComponentHandle blob = addProp(list_, "Blob", vtString, 1, 3 | cfContainsBinaryData);
    const char bytes[6] = {1, 2, 3, 4, 5, 6};
    uint64_t block = reinterpret_cast<uintptr_t>(bytes);
    ValArray b{vtString, 0, 1, &block};
    TypedValue size = tv(ptUInt, 6);
    ASSERT_EQ(qxPropSetVal(blob, &b, 0, 2, &size, 1, 0), 0);
    // A limit below the stored size also cuts existing data: the block of 6 bytes becomes 4.
    ASSERT_EQ(set(blob, cpMaxBinaryBufferSize, {tv(ptUInt, 4)}), 0);
    EXPECT_EQ(get32(blob, cpMaxBinaryBufferSize), 4u);
    EXPECT_EQ(get32(blob, cpValBufferSize, {tv(ptInt, 0)}), 4u);
    const ComponentHandle text = addProp(list_, "Text", vtString, 1);
    // A text property is a vtString too, but without cfContainsBinaryData it has no binary limit,
    // just like an int.
    EXPECT_EQ(set(text, cpMaxBinaryBufferSize, {tv(ptUInt, 4)}), PROPHANDLING_UNSUPPORTED_OPERATION);
    EXPECT_EQ(set(gain_, cpMaxBinaryBufferSize, {tv(ptUInt, 4)}), PROPHANDLING_UNSUPPORTED_OPERATION);

    // Invalidate: every kind, attributes changed, write check.
    for (ComponentHandle h : {gain_, sub_, method_}) {
        const uint32_t a0 = attrChanges(h);
        EXPECT_EQ(set(h, cpInvalidate, {}), 0);
        EXPECT_EQ(attrChanges(h), a0 + 1);
    }
    // Invalidating is an action with no value to read, so the same ID is unsupported in the other
    // direction.
    EXPECT_EQ(get(gain_, cpInvalidate).rc, PROPHANDLING_UNSUPPORTED_PARAMETER);
    const ComponentHandle ro = addProp(list_, "ReadOnly", vtInt, 1, cfReadAccess);
    EXPECT_EQ(set(ro, cpInvalidate, {}), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(set(ro, cpInvalidate, {}, 1), 0);
    EXPECT_EQ(set(empty_, cpInvalidate, {}), PROPHANDLING_COMPONENT_ID_INVALID);
}

// ---- defaults ---------------------------------------------------------------------------------

TEST_F(Params, RestoringDefaults) {
    // An always-cloned property with a Default limit goes back to its default count and value.
    const ComponentHandle clone = addProp(subOwn_, "Clone", vtInt, 2, 3 | cfAlwaysForceClone);
    int64_t slot = 4;
    ValArray one{vtInt, 0, 1, &slot};
    // Only the default changes here. The two current values stay at 0 and differ from 4, so the
    // property is not default yet.
    ASSERT_EQ(qxPropSetVal(clone, &one, plDefault, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(get32(clone, cpIsDefault), 0u);
    ASSERT_EQ(qxCompRestoreDefault(clone, 0), 0);
    // The default holds a single value, but the property was created with two, so the restore
    // writes 4 to both.
    EXPECT_EQ(ints(clone), (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(get32(clone, cpIsDefault), 1u);
    slot = 9;
    // Index 2 lies just behind the two values and adds a third. Count and content now both differ
    // from the default.
    ASSERT_EQ(qxPropSetVal(clone, &one, 2, 1, nullptr, 0, 0), 0); // grows to 3
    EXPECT_EQ(get32(clone, cpIsDefault), 0u);

    // A list restores its entries; the list is then default.
    EXPECT_EQ(get32(sub_, cpIsDefault), 0u);
    // The restore goes through Sub's entries and brings Clone back to two values. A and Leaf are
    // plain properties without a base, and they do not keep the list from counting as default
    // afterwards.
    ASSERT_EQ(qxCompRestoreDefault(sub_, 0), 0);
    EXPECT_EQ(ints(clone), (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(get32(sub_, cpIsDefault), 1u);

    // A property without cfWriteAccess is left alone unless forced.
    const ComponentHandle roClone =
        addProp(list_, "RoClone", vtInt, 1, cfReadAccess | cfAlwaysForceClone);
    // slot holds 9 by now. Force is needed because the property is read-only, and the current
    // value stays 0.
    ASSERT_EQ(qxPropSetVal(roClone, &one, plDefault, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(ints(roClone), std::vector<int32_t>{0});
    // Returns 0 although nothing was restored, so the code alone does not tell whether a read-only
    // property was skipped.
    ASSERT_EQ(qxCompRestoreDefault(roClone, 0), 0);
    EXPECT_EQ(ints(roClone), std::vector<int32_t>{0});
    ASSERT_EQ(qxCompRestoreDefault(roClone, 1), 0);
    EXPECT_EQ(ints(roClone), std::vector<int32_t>{9});

    // Nothing to do: plain properties of a list without base, methods, empty entries.
    for (ComponentHandle h : {gain_, method_, empty_}) EXPECT_EQ(qxCompRestoreDefault(h, 0), 0);
    EXPECT_EQ(get32(gain_, cpIsDefault), 0u); // never default without a base list
    EXPECT_EQ(get32(empty_, cpIsDefault), 0u);
    EXPECT_EQ(get32(list_, cpIsDefault), 0u);
    EXPECT_EQ(qxCompRestoreDefault(list_, 0), PROPHANDLING_COMPONENT_ID_INVALID);
    // The additional bit turns 0x0002FFFF into 0x0012FFFF, a list that does not exist. That is a
    // different failure from the own handle of an existing list in the line before.
    EXPECT_EQ(qxCompRestoreDefault(list_ | 0x00100000u, 0), PROPHANDLING_LIST_ID_INVALID);
}

// Deeply nested lists are restored without running out of stack.
TEST_F(Params, RestoringADeepListTree) {
    ComponentHandle top = create("L0", 0, 3);
    ComponentHandle parent = top;
    ComponentHandle firstEntry = 0;
    // Builds L1 to L2999, each inside the one before. A restore that called itself once per level
    // would need a stack frame for each of the 2999 lists.
    for (int i = 1; i < 3000; ++i) {
        ComponentHandle child = 0;
        ASSERT_EQ(qxPropListCreate(&child, ("L" + std::to_string(i)).c_str(), 0, 3), 0);
        ComponentHandle entry = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterList(parent, child, &entry), 0);
        // The restore has to start at an entry, since a list's own handle is refused. L1's entry
        // in L0 is the topmost one there is.
        if (i == 1) firstEntry = entry;
        parent = child;
    }
    const ComponentHandle deepest = addProp(parent, "P", vtInt, 1, 3 | cfAlwaysForceClone);
    int64_t slot = 3;
    ValArray one{vtInt, 0, 1, &slot};
    ASSERT_EQ(qxPropSetVal(deepest, &one, plDefault, 1, nullptr, 0, 0), 0);
    ASSERT_EQ(qxCompRestoreDefault(firstEntry, 0), 0);
    // The only restorable property sits in the innermost list, so the 3 shows that the walk
    // reached the bottom, and the state read next has to look just as deep.
    EXPECT_EQ(ints(deepest), std::vector<int32_t>{3});
    EXPECT_EQ(get32(firstEntry, cpIsDefault), 1u);
}

} // namespace
