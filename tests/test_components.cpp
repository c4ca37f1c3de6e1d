// Components and their shared data, white-box: text forms, the client rule, change
// notifications, default flags, visibility warnings, entry flags and the failure information text.
#include "test_tree_support.h"

#include "core/Exceptions.h"
#include "core/Frame.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace {

using qx::CComponentSharedData;
using qx::CPropList;
using qxtest::CTestComponent;
using qxtest::fakeCallback;
using qxtest::fakeMethod;
using qxtest::LogCapture;
using qxtest::RecordedHooks;
using Calls = std::vector<std::string>;

// ---- text forms ----------------------------------------------------------------------------------

TEST(ComponentTexts, FlagsAreNamedFromTheHighestBitDown) {
    struct Case {
        uint32_t flags;
        const char* separator;
        const char* text;
    } cases[] = {
        {0x3, " | ", "cfWriteAccess | cfReadAccess"},
        {0x8, " | ", ""},
        {0x0, ",", ""},
        {0x2001, ",", "cfAlwaysForceUpdate,cfReadAccess"},
        {0x1450 | 0x8, "+", "cfShouldBeDisplayedAsEnumeration+cfNotImplemented+"
                            "cfShouldBeDisplayedAsList+cfInvisible"},
        {0xFFFFFFFF, " ",
         "cfAlwaysForceUpdate cfShouldBeDisplayedAsEnumeration cfContainsBinaryData "
         "cfNotImplemented cfNotAvailable cfAlwaysForceClone cfDisallowSerialize "
         "cfShouldBeDisplayedAsList cfAllowValueCombinations cfInvisible cfFixedSize "
         "cfWriteAccess cfReadAccess"},
        {0x4, "", "cfFixedSize"},
    };
    for (const Case& c : cases) EXPECT_EQ(qx::flagsToText(c.flags, c.separator), c.text) << c.flags;
}

TEST(ComponentTexts, TypesVisibilitiesAndRepresentations) {
    const std::pair<uint32_t, const char*> types[] = {
        {0x10000, "property"},
        {0x10001, "32 bit integer property"},
        {0x10002, "64 bit floating point property"},
        {0x10003, "pointer property"},
        {0x10004, "string property"},
        {0x10005, "64 bit integer property"},
        {0x20000, "list"},
        {0x40000, "method"},
        {0x10006, "unknown component type"},
        {0x30000, "unknown component type"},
        {0, "unknown component type"},
    };
    for (const auto& [type, text] : types) EXPECT_STREQ(qx::componentTypeToText(type), text);
    const char* const visibilities[] = {"Beginner", "Expert", "Guru", "Invisible"};
    for (int v = 0; v < 4; ++v) EXPECT_STREQ(qx::visibilityToText(v), visibilities[v]);
    EXPECT_STREQ(qx::visibilityToText(4), "Unknown visibility");
    EXPECT_STREQ(qx::visibilityToText(-1), "Unknown visibility");
    const char* const representations[] = {"Undefined",  "Linear",      "Logarithmic", "Boolean",
                                           "PureNumber", "HexNumber",   "IPv4Address", "MACAddress",
                                           "FileName",   "DirectoryName"};
    for (int r = 0; r < 10; ++r) EXPECT_STREQ(qx::representationToText(r), representations[r]);
    EXPECT_STREQ(qx::representationToText(10), "Unknown representation");
    EXPECT_STREQ(qx::representationToText(-1), "Unknown representation");
}

// ---- shared data ---------------------------------------------------------------------------------

TEST(SharedData, EverySetOperationFollowsTheClientRule) {
    CTestComponent owner("Owner"), other("Other");
    CComponentSharedData& sd = owner.shared();
    using Op = bool (*)(CComponentSharedData&, const qx::CComponent*);
    struct Case {
        const char* what;
        Op set;
        const char* nullMessage;
    } cases[] = {
        {"display name", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setDisplayName("Gain", c); },
         "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!"},
        {"documentation", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setDocumentation("doc", c); },
         "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!"},
        {"representation", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setRepresentation(crHexNumber, c); },
         "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!"},
        {"visibility", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setVisibility(cvGuru, c); },
         "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!"},
        {"shared user data", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setSharedUserData(42, c); },
         "CComponentSharedData::setFeature: Invalid 'pClient' pointer detected!"},
        {"flag", [](CComponentSharedData& s, const qx::CComponent* c) { return s.setFlag(cfDisallowSerialize, true, c); },
         "CComponentSharedData::setFlag: Invalid 'pClient' pointer detected!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = sd.changeCounter();
        try {
            c.set(sd, &other);
            ADD_FAILURE() << "no exception";
        } catch (const qx::ENoWriteRights& e) {
            EXPECT_EQ(e.message(), "No write rights for component 'Other'");
            EXPECT_EQ(e.code(), PROPHANDLING_NO_WRITE_RIGHTS);
        }
        try {
            c.set(sd, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const qx::EInvalidInputParameter& e) {
            EXPECT_EQ(e.message(), c.nullMessage);
        }
        EXPECT_EQ(sd.changeCounter(), before); // refused changes change nothing
        EXPECT_TRUE(c.set(sd, &owner));
        EXPECT_EQ(sd.changeCounter(), before + 1);
        EXPECT_FALSE(c.set(sd, &owner)); // the same value again is no change
        EXPECT_EQ(sd.changeCounter(), before + 1);
    }
    EXPECT_EQ(sd.displayName(), "Gain");
    EXPECT_EQ(sd.documentation(), "doc");
    EXPECT_EQ(sd.representation(), crHexNumber);
    EXPECT_EQ(sd.visibility(), cvGuru);
    EXPECT_EQ(sd.sharedUserData(), 42);
    EXPECT_EQ(sd.flags(), 3u | cfDisallowSerialize);
    EXPECT_TRUE(sd.setFlag(cfDisallowSerialize, false, &owner));
    EXPECT_EQ(sd.flags(), 3u);
}

TEST(SharedData, CopiesTakeEveryFieldButTheCounterAndTheClient) {
    CTestComponent src("Src", ctPropFloat, cfReadAccess | cfAlwaysForceClone);
    CComponentSharedData& sd = src.shared();
    sd.setDisplayName("Shown", &src);
    sd.setDocumentation("Doc", &src);
    sd.setRepresentation(crLogarithmic, &src);
    sd.setVisibility(cvExpert, &src);
    sd.setSharedUserData(-7, &src);
    EXPECT_TRUE(sd.addSelectedFeature(3, &src));
    EXPECT_FALSE(sd.addSelectedFeature(3, &src)); // each index once
    EXPECT_TRUE(sd.addSelectingFeature(1, &src));
    EXPECT_EQ(sd.changeCounter(), 5u); // feature links count no change

    CTestComponent copy(src, nullptr, "Copy", false);
    const CComponentSharedData& c = copy.shared();
    EXPECT_NE(&c, &sd);
    EXPECT_EQ(c.client(), &copy);
    EXPECT_EQ(c.changeCounter(), 0u);
    EXPECT_EQ(copy.type(), uint32_t(ctPropFloat));
    EXPECT_EQ(c.flags(), sd.flags());
    EXPECT_EQ(c.displayName(), "Shown");
    EXPECT_EQ(c.documentation(), "Doc");
    EXPECT_EQ(c.representation(), crLogarithmic);
    EXPECT_EQ(c.visibility(), cvExpert);
    EXPECT_EQ(c.sharedUserData(), -7);
    EXPECT_EQ(c.selectedFeatures(), std::vector<uint16_t>{3});
    EXPECT_EQ(c.selectingFeatures(), std::vector<uint16_t>{1});
    // The copy is independent, and the source's client rule still holds for the copy's owner.
    EXPECT_TRUE(copy.shared().setDocumentation("Other", &copy));
    EXPECT_EQ(sd.documentation(), "Doc");
    EXPECT_THROW(sd.setDocumentation("x", &copy), qx::ENoWriteRights);

    // Sharing: one object, two references; the sharer reads but may not change it.
    CTestComponent sharer(src, nullptr, nullptr, true);
    EXPECT_EQ(&sharer.shared(), &sd);
    EXPECT_EQ(sd.refCount(), 2u);
    EXPECT_EQ(sharer.name(), "Src");
    EXPECT_THROW(sharer.setDisplayName("x"), qx::ENoWriteRights);
}

// Representation and visibility take any int32; most fit a short field, the others are kept
// elsewhere, and both kinds read back and are copied whole.
TEST(SharedData, PresentationValuesOfEveryWidthReadBackAndCopy) {
    const int32_t values[] = {crUndefined, cvInvisible, -1, INT16_MAX, INT16_MIN, INT16_MAX + 1,
                              INT32_MIN, INT32_MAX};
    for (const int32_t v : values) {
        SCOPED_TRACE(v);
        CTestComponent src("Src");
        CComponentSharedData& sd = src.shared();
        sd.setRepresentation(v, &src);
        sd.setVisibility(~v, &src); // ~INT32_MIN is INT32_MAX: both widths in one case
        EXPECT_EQ(sd.representation(), v);
        EXPECT_EQ(sd.visibility(), ~v);
        CTestComponent copy(src, nullptr, "Copy", false);
        EXPECT_EQ(copy.shared().representation(), v);
        EXPECT_EQ(copy.shared().visibility(), ~v);
        // Back to a narrow value after a wide one.
        EXPECT_EQ(sd.setRepresentation(crLinear, &src), v != crLinear);
        EXPECT_EQ(sd.representation(), crLinear);
    }
}

// ---- notifications -------------------------------------------------------------------------------

using Components = qxtest::TreeFixture;

TEST_F(Components, EveryEnclosingListCountsAChange) {
    CPropList* top = list("Top");
    CPropList* mid = subList(top, "Mid");
    CTestComponent* c = comp(mid, "C");
    const uint32_t topBefore = top->changeCounter(), topAttr = top->attributeChangeCounter();
    const uint32_t midBefore = mid->changeCounter(), midAttr = mid->attributeChangeCounter();

    c->notifyChange(true, true, false, false);
    c->notifyChange(true, false, false, false);
    c->notifyChange(false, false, false, true);
    EXPECT_EQ(c->changeCounter(), 3u);
    EXPECT_EQ(c->attributeChangeCounter(), 1u);
    EXPECT_EQ(mid->changeCounter(), midBefore + 3);
    EXPECT_EQ(mid->attributeChangeCounter(), midAttr + 1);
    EXPECT_EQ(top->changeCounter(), topBefore + 3);
    EXPECT_EQ(top->attributeChangeCounter(), topAttr + 1);

    // A component without owner only counts.
    CTestComponent alone("Alone");
    alone.invalidate();
    EXPECT_EQ(alone.changeCounter(), 1u);
    EXPECT_EQ(alone.attributeChangeCounter(), 1u);
}

TEST_F(Components, ChangeMethodAndCallbackRunWhenTheirConditionsHold) {
    CPropList* holder = list("Holder");
    CPropList* l = subList(holder, "L");
    CTestComponent* c = comp(l, "C");
    RecordedHooks hooks;
    c->registerCallback(fakeMethod(0), ckOnChange); // notifies once itself
    c->configureCallback(ckOnChange, fakeCallback(0));
    const std::string cb = "callback C " + std::to_string(l->listID());
    struct Case {
        bool value, attributes, force, methodOff, callbackOff;
        Calls expected;
    } cases[] = {
        {true, false, false, false, false, {"method C", cb}},
        {true, true, true, false, false, {"method C", cb}},
        {false, true, false, false, false, {}},
        {false, false, true, false, false, {cb}}, // force fires the callback only
        {true, false, false, true, false, {cb}},
        {true, false, false, false, true, {"method C"}},
        {true, false, true, true, true, {}},
    };
    for (const Case& k : cases) {
        c->setChangeMethodDisabled(k.methodOff);
        c->setChangeCallbackDisabled(k.callbackOff);
        RecordedHooks::calls().clear();
        c->notifyChange(k.value, k.attributes, false, k.force);
        EXPECT_EQ(RecordedHooks::calls(), k.expected)
            << k.value << k.attributes << k.force << k.methodOff << k.callbackOff;
    }
    // Without an owner nothing is called.
    c->setChangeMethodDisabled(false);
    c->setChangeCallbackDisabled(false);
    CTestComponent alone("Alone");
    alone.registerCallback(fakeMethod(1), ckOnChange);
    RecordedHooks::calls().clear();
    alone.notifyChange(true, true, false, true);
    EXPECT_EQ(RecordedHooks::calls(), Calls{});
}

TEST_F(Components, EnclosingListsMakeTheirCallsOutermostFirst) {
    CPropList* holder = list("Holder");
    CPropList* top = subList(holder, "Top");
    CPropList* mid = subList(top, "Mid");
    CTestComponent* c = comp(mid, "C");
    RecordedHooks hooks;
    top->registerCallback(fakeMethod(0), ckOnChange);
    top->configureCallback(ckOnChange, fakeCallback(0));
    mid->configureCallback(ckOnChange, fakeCallback(1));
    c->configureCallback(ckOnChange, fakeCallback(2));
    holder->configureCallback(ckOnChange, fakeCallback(3)); // no owner: never fires
    RecordedHooks::calls().clear();
    c->notifyChange(true, false, false, false);
    EXPECT_EQ(RecordedHooks::calls(),
              (Calls{"method Top", "callback Top " + std::to_string(holder->listID()),
                     "callback Mid " + std::to_string(top->listID()),
                     "callback C " + std::to_string(mid->listID())}));
    // The lists hear of a forced notification without force: only c's callback fires.
    RecordedHooks::calls().clear();
    c->notifyChange(false, true, false, true);
    EXPECT_EQ(RecordedHooks::calls(), Calls{"callback C " + std::to_string(mid->listID())});
}

TEST_F(Components, DisablingAndRegisteringNotifyOnlyOnAChange) {
    CPropList* l = list("L");
    CTestComponent* c = comp(l, "C");
    const uint32_t before = c->changeCounter();
    EXPECT_FALSE(c->setChangeMethodDisabled(true));
    EXPECT_TRUE(c->setChangeMethodDisabled(true)); // no change: no notification
    EXPECT_TRUE(c->isChangeMethodDisabled());
    EXPECT_EQ(c->changeCounter(), before + 1);
    EXPECT_FALSE(c->setChangeCallbackDisabled(true));
    EXPECT_TRUE(c->setChangeCallbackDisabled(false));
    EXPECT_FALSE(c->isChangeCallbackDisabled());
    EXPECT_EQ(c->changeCounter(), before + 1); // never notifies
    c->registerCallback(fakeMethod(0), ckOnChange);
    c->registerCallback(fakeMethod(0), ckOnChange);
    EXPECT_EQ(c->changeMethod(), fakeMethod(0));
    EXPECT_EQ(c->changeCounter(), before + 2);
    EXPECT_EQ(c->attributeChangeCounter(), before + 2);

    for (int kind : {1, 2, -1}) {
        try {
            c->registerCallback(fakeMethod(1), kind);
            ADD_FAILURE();
        } catch (const qx::EImplementationMissing& e) {
            EXPECT_EQ(e.code(), PROPHANDLING_IMPLEMENTATION_MISSING);
            EXPECT_EQ(e.message(), "Invalid callback type(" + std::to_string(kind) +
                                       ") passed for registration. OnRead/OnWrite callbacks should "
                                       "no longer be passed to this function.");
        }
        try {
            c->configureCallback(kind, fakeCallback(1));
            ADD_FAILURE();
        } catch (const qx::EImplementationMissing& e) {
            EXPECT_EQ(e.message(), "Invalid/Unsupported callback type(" + std::to_string(kind) +
                                       ") passed to function qx::CComponent::configureCallback");
        }
    }
    EXPECT_EQ(c->changeMethod(), fakeMethod(0));
    EXPECT_EQ(c->changeCallback(), nullptr);
    EXPECT_EQ(c->changeCounter(), before + 2);
}

TEST_F(Components, CallbackSlotsKeepTheAttachedSetsInStep) {
    RecordedHooks hooks;
    auto c = std::make_unique<CTestComponent>("C");
    c->configureCallback(0, fakeCallback(0));
    c->configureCallback(0, fakeCallback(0)); // already there: nothing
    c->configureCallback(0, fakeCallback(1));
    c->setUserData(99);
    {
        CTestComponent copy(*c, nullptr, "Copy", false); // attached to the source's callback
        EXPECT_EQ(copy.changeCallback(), fakeCallback(1));
        EXPECT_EQ(copy.userData(), 99);
        EXPECT_EQ(copy.entryIndex(), qx::kNoIndex);
    }
    c->configureCallback(0, nullptr);
    c->configureCallback(0, fakeCallback(2));
    c.reset(); // the destructor detaches
    EXPECT_EQ(RecordedHooks::calls(),
              (Calls{"attach C cb0", "detach C cb0", "attach C cb1", "attach Copy cb1",
                     "detach Copy cb1", "detach C cb1", "attach C cb2", "detach C cb2"}));
}

TEST_F(Components, CopiesStartOutsideAnyListAndNotDefault) {
    CPropList* l = list("L");
    CTestComponent* src = comp(l, "Src");
    src->notifyChange(true, true, false, false);
    src->setChangeMethodDisabled(true);
    src->registerCallback(fakeMethod(3), 0);
    src->setDefault(true);
    CTestComponent copy(*src, l, nullptr, true);
    EXPECT_EQ(copy.name(), "Src");
    EXPECT_EQ(copy.owner(), l);
    EXPECT_EQ(copy.changeCounter(), src->changeCounter());
    EXPECT_EQ(copy.attributeChangeCounter(), src->attributeChangeCounter());
    EXPECT_TRUE(copy.isChangeMethodDisabled());
    EXPECT_EQ(copy.changeMethod(), fakeMethod(3));
    EXPECT_FALSE(copy.isDefault());
    EXPECT_EQ(copy.entryIndex(), qx::kNoIndex);
    copy.setOwner(nullptr); // never registered: l must not delete it
}

TEST_F(Components, TheDefaultFlagTravelsUpUntilAListHasItAlready) {
    CPropList* top = list("Top");
    CPropList* mid = subList(top, "Mid");
    CTestComponent* c = comp(mid, "C");
    c->setDefault(true);
    EXPECT_TRUE(mid->isDefault());
    EXPECT_TRUE(top->isDefault());
    top->setDefault(false);
    mid->setDefault(false); // Top has false already: it stays as it is
    c->setDefault(false);
    EXPECT_FALSE(top->isDefault());
    mid->setDefault(true);
    top->setDefault(false);
    c->setDefault(true); // stops at Mid, which is default already
    EXPECT_TRUE(c->isDefault());
    EXPECT_FALSE(top->isDefault());
}

TEST_F(Components, DisplayNameAndDocumentationNotifyAValueChange) {
    CPropList* l = list("L");
    CTestComponent* c = comp(l, "C");
    const uint32_t lBefore = l->changeCounter(), lAttr = l->attributeChangeCounter();
    EXPECT_TRUE(c->setDisplayName("Shown"));
    EXPECT_FALSE(c->setDisplayName("Shown"));
    EXPECT_TRUE(c->setDocumentation("Doc"));
    EXPECT_FALSE(c->setDocumentation("Doc"));
    EXPECT_EQ(c->shared().changeCounter(), 2u);
    EXPECT_EQ(c->changeCounter(), 2u);
    EXPECT_EQ(c->attributeChangeCounter(), 0u);
    EXPECT_EQ(l->changeCounter(), lBefore + 2);
    EXPECT_EQ(l->attributeChangeCounter(), lAttr);
}

TEST_F(Components, ContentDescriptorNotifiesAndUserTextDoesNot) {
    CPropList* l = list("L");
    const uint32_t before = l->changeCounter();
    l->setUserText("mine");
    EXPECT_EQ(l->userText(), "mine");
    EXPECT_TRUE(l->setContentDescriptor("Camera"));
    EXPECT_FALSE(l->setContentDescriptor("Camera"));
    EXPECT_EQ(l->contentDescriptor(), "Camera");
    EXPECT_EQ(l->changeCounter(), before + 1);
    EXPECT_EQ(l->attributeChangeCounter(), before + 1);
}

TEST_F(Components, VisibilityWarnsOncePerLessVisibleEnclosingList) {
    LogCapture log;
    CPropList* top = list("Top");
    CPropList* mid = subList(top, "Mid");
    CTestComponent* c = comp(mid, "Gain");
    top->shared().setVisibility(cvGuru, top);
    mid->shared().setVisibility(cvExpert, mid);
    log.clear();
    EXPECT_FALSE(c->shared().setVisibility(cvBeginner, c)); // Beginner already, warned all the same
    std::string text = log.text();
    EXPECT_NE(text.find("qx::CComponentSharedData::setVisibility("), std::string::npos) << text;
    EXPECT_NE(text.find("): A sub-components visibility should not be greater than the visibility "
                        "of any list it resides in. Sub-Component: Gain(desired visibility: "
                        "Beginner), Parent: Mid(visibility: Expert).\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Parent: Top(visibility: Guru).\n"), std::string::npos) << text;
    log.clear();
    EXPECT_TRUE(c->shared().setVisibility(cvExpert, c)); // only Top is less visible
    text = log.text();
    EXPECT_EQ(text.find("Parent: Mid"), std::string::npos) << text;
    EXPECT_NE(text.find("Sub-Component: Gain(desired visibility: Expert), Parent: Top(visibility: "
                        "Guru).\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(c->shared().visibility(), cvExpert);
    log.clear();
    EXPECT_TRUE(c->shared().setVisibility(cvInvisible, c));
    EXPECT_EQ(log.text(), "");
    // A refused change warns about nothing.
    EXPECT_THROW(c->shared().setVisibility(cvBeginner, mid), qx::ENoWriteRights);
    EXPECT_EQ(log.text(), "");
}

// ---- entry flags ---------------------------------------------------------------------------------

TEST_F(Components, RegistrationMovesTheEntryFlagsIntoTheEntry) {
    CPropList* l = list("L");
    CTestComponent* c = comp(l, "C", ctPropInt,
                             cfReadAccess | cfInvisible | cfShouldBeDisplayedAsList |
                                 cfNotImplemented | cfShouldBeDisplayedAsEnumeration | cfFixedSize);
    EXPECT_EQ(c->shared().flags(), uint32_t(cfReadAccess | cfFixedSize));
    EXPECT_EQ(l->entryFlags(0), 0x1450u);
    EXPECT_EQ(l->effectiveFlags(0), 0x1450u | cfReadAccess | cfFixedSize);
    // Only entry flag bits change in the entry.
    EXPECT_TRUE(l->setEntryFlag(0, cfInvisible | cfWriteAccess, false));
    EXPECT_FALSE(l->setEntryFlag(0, cfInvisible, false));
    EXPECT_EQ(l->entryFlags(0), 0x1440u);
    EXPECT_EQ(c->shared().flags(), uint32_t(cfReadAccess | cfFixedSize));
    EXPECT_THROW(l->effectiveFlags(1), std::out_of_range);
    l->removeComponent(0);
    EXPECT_THROW(l->setEntryFlag(0, cfInvisible, true), std::out_of_range);
}

TEST_F(Components, AFailedRegistrationLeavesTheComponentAsItWas) {
    CPropList* l = list("L", 1);
    comp(l, "Taken");
    const uint32_t flags = cfReadAccess | cfInvisible | cfShouldBeDisplayedAsList;
    auto dup = std::make_unique<CTestComponent>("Taken", ctPropInt, flags);
    auto other = std::make_unique<CTestComponent>("Other", ctPropInt, flags);
    EXPECT_THROW(l->registerComponent(std::move(dup), qx::kPosAppend), qx::EComponentAlreadyRegistered);
    EXPECT_THROW(l->registerComponent(std::move(other), 1), qx::EListEntryOccupied);
    CPropList* fixed = list("Fixed", 0, 3 | cfFixedSize);
    EXPECT_THROW(fixed->registerComponent(std::move(other), qx::kPosFirstFree), qx::ENoModifySizeRights);
    // A failed registration leaves the component with the caller.
    ASSERT_TRUE(dup && other);
    for (const CTestComponent* c : {dup.get(), other.get()}) {
        EXPECT_EQ(c->shared().flags(), flags);
        EXPECT_EQ(c->owner(), nullptr);
        EXPECT_EQ(c->entryIndex(), qx::kNoIndex);
    }
    EXPECT_EQ(l->entryCount(), 2u);
    EXPECT_EQ(l->componentCount(), 1u);
    EXPECT_EQ(fixed->entryCount(), 0u);
}

TEST_F(Components, AnInvisibleEntryHidesEverythingBelowIt) {
    CPropList* top = list("Top");
    CPropList* a = subList(top, "A");
    CPropList* b = subList(a, "B");
    comp(b, "Deep");
    comp(top, "Beside");
    EXPECT_FALSE(b->effectiveFlags(0) & cfInvisible);
    ASSERT_TRUE(top->setEntryFlag(a->entryIndex(), cfInvisible, true));
    EXPECT_TRUE(b->effectiveFlags(0) & cfInvisible);
    EXPECT_TRUE(a->effectiveFlags(0) & cfInvisible); // B's entry in A
    EXPECT_FALSE(top->effectiveFlags(1) & cfInvisible);
    EXPECT_EQ(b->entryFlags(0), 0u); // their own entries are unchanged
    EXPECT_EQ(a->entryFlags(0), 0u);
    ASSERT_TRUE(top->setEntryFlag(a->entryIndex(), cfInvisible, false));
    EXPECT_FALSE(b->effectiveFlags(0) & cfInvisible);
}

// ---- lookups that the C API cannot reach yet -------------------------------------------------------

TEST_F(Components, TheTypeFilterTellsPropertiesMethodsAndListsApart) {
    // T: [N (property), X: [N (method)], Y: [N (list)]]
    CPropList* t = list("T");
    comp(t, "N", ctPropInt);
    CPropList* x = subList(t, "X");
    comp(x, "N", ctMeth);
    CPropList* y = subList(t, "Y");
    subList(y, "N");
    struct Case {
        uint32_t filter;
        CPropList* where; // null: not found
    } cases[] = {{0, t}, {0x8, x}, {0x8 | 0x4, y}, {0x2, t}, {0x2 | 0x8, x}, {0xE, nullptr}};
    for (const Case& c : cases) {
        const ComponentHandle h = t->findComponentRecursive("N", c.filter, 1);
        EXPECT_EQ(h, c.where ? c.where->entryHandle(0) : 0xFFFFFFFFu) << c.filter;
    }
    EXPECT_EQ(t->findComponentRecursive("N", 0x8, 0), 0xFFFFFFFFu);
    EXPECT_EQ(t->findComponent("X"), t->entryHandle(1));
    EXPECT_EQ(t->findComponent("none"), 0xFFFFFFFFu);
    try {
        t->findComponent("none", true);
        ADD_FAILURE();
    } catch (const qx::EComponentNotFound& e) {
        EXPECT_EQ(e.message(), "EPropertyList: Component 'none' is no member of list T");
        EXPECT_EQ(e.code(), PROPHANDLING_COMPONENT_NOT_FOUND);
    }
}

TEST_F(Components, RemovingAndDeletingFreeEveryOwnedComponent) {
    CTestComponent::destroyed = 0;
    CPropList* top = list("Top");
    comp(top, "A");
    CPropList* s = subList(top, "S");
    comp(s, "B");
    subList(s, "T");
    comp(s, "C");
    top->removeComponent(0);
    EXPECT_EQ(CTestComponent::destroyed, 1);
    delete top;
    EXPECT_EQ(CTestComponent::destroyed, 3);
}

// ---- failure information text ----------------------------------------------------------------------

int failWith(ComponentHandle h) {
    return qx::runInFrame("qxTest", 1, [&]() -> int {
        throw qx::EInvalidValue("Gain", "", h);
    });
}

TEST_F(Components, FailuresNamingAComponentShowItsFeaturePath) {
    LogCapture log;
    CPropList* camera = list("Camera");
    CPropList* setting = subList(camera, "Setting");
    CPropList* gain = subList(setting, "Gain");
    const ComponentHandle h = gain->entryHandle();
    struct Case {
        ComponentHandle handle;
        std::string info;
    } cases[] = {
        {h, ". Full feature path: 'Camera/Setting/Gain'"},
        {setting->entryHandle(), ". Full feature path: 'Camera/Setting'"},
        {0xFFFFFFFFu, ""},
        {setting->entryHandle(5), ". Internal exception was raised. Cannot create additional information"},
        {0x0123FFFFu, ""}, // no such list
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(failWith(c.handle), PROPHANDLING_INVALID_PROP_VALUE);
        EXPECT_EQ(log.text(), "qxTest(1): EProperty: Invalid value for property 'Gain'"
                              "(-2012(PROPHANDLING_INVALID_PROP_VALUE))" + c.info + "\n");
    }
    // Emptied and deleted places give no text.
    CPropList* other = subList(setting, "Other");
    const ComponentHandle otherEntry = other->entryHandle();
    delete other;
    log.clear();
    failWith(otherEntry);
    EXPECT_EQ(log.text().find("Full feature path"), std::string::npos);
    delete camera;
    log.clear();
    failWith(h);
    EXPECT_EQ(log.text().find("Full feature path"), std::string::npos);
}

TEST_F(Components, TheSelectingPathFollowsFirstSelectorsAndStopsOnACycle) {
    LogCapture log;
    RecordedHooks hooks; // value texts read "value of NAME"
    CPropList* camera = list("Camera");
    CPropList* setting = subList(camera, "Setting");
    CTestComponent* gain = comp(setting, "Gain");
    CTestComponent* channel = comp(setting, "Channel");
    CTestComponent* mode = comp(setting, "Mode");
    gain->shared().addSelectingFeature(channel->entryIndex(), gain);
    channel->shared().addSelectingFeature(mode->entryIndex(), channel);
    failWith(gain->entryHandle());
    EXPECT_NE(log.text().find(". Full feature path: 'Camera/Setting/Gain', selecting path: "
                              "'[Mode(=value of Mode)][Channel(=value of Channel)]Gain'\n"),
              std::string::npos)
        << log.text();
    mode->shared().addSelectingFeature(gain->entryIndex(), mode); // a cycle
    log.clear();
    failWith(gain->entryHandle());
    EXPECT_NE(log.text().find("selecting path: '[Mode(=value of Mode)][Channel(=value of "
                              "Channel)]Gain'\n"),
              std::string::npos)
        << log.text();
}

} // namespace
