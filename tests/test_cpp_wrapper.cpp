// The C++ interface over the C functions: RAII lists, typed properties, methods, errors.
#include "qxPropHandling.hpp"

#include "TestSupport.h"

#include <string>
#include <vector>

namespace {

using qxprop::Error;
using qxprop::List;
using qxprop::Property;

class Wrapper : public qxtest::ListFixture {};

TEST_F(Wrapper, ListsDeleteThemselvesUnlessAdoptedOrReleased) {
    ComponentHandle h;
    {
        List camera = List::create("Camera");
        h = camera.handle();
        EXPECT_TRUE(camera.valid());
    }
    EXPECT_EQ(qxIsPropListValid(h), 0);

    List parent = List::create("Parent");
    ComponentHandle childHandle;
    {
        List child = List::create("Child");
        childHandle = child.handle();
        parent.adopt(child);
    }
    EXPECT_EQ(qxIsPropListValid(childHandle), 1); // owned by Parent now
    List moved = std::move(parent);
    EXPECT_EQ(qxIsPropListValid(childHandle), 1);
    const ComponentHandle kept = List::create("Kept").release();
    EXPECT_EQ(qxIsPropListValid(kept), 1);
    EXPECT_EQ(qxPropListDelete(kept), 0);
}

TEST_F(Wrapper, TypedPropertiesReadAndWriteValuesTextsAndLimits) {
    List l = List::create("Dev");
    auto gain = l.addProperty<double>("Gain", 1, 3, "%.1f");
    gain.setMin(0.0);
    gain.setMax(10.0);
    gain.setStep(0.5);
    gain.write(2.7);
    EXPECT_DOUBLE_EQ(gain.read(), 2.5);
    EXPECT_EQ(gain.text(), "2.5");
    EXPECT_DOUBLE_EQ(gain.limit(plMax), 10.0);
    auto counts = l.addProperty<int32_t>("Counts", 3);
    counts.write({1, 2, 3});
    EXPECT_EQ(counts.readAll(3), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(counts.texts(","), "1,2,3");
    counts.writeText("7 8");
    EXPECT_EQ(counts.readAll(3), (std::vector<int32_t>{7, 8, 3}));
    auto name = l.addProperty<std::string>("Name");
    name.write(std::string("camera one"));
    EXPECT_EQ(name.read(), "camera one");
    auto big = l.addProperty<int64_t>("Big");
    big.write(int64_t{1} << 40);
    EXPECT_EQ(big.read(), int64_t{1} << 40);
}

TEST_F(Wrapper, FailuresThrowWithTheirCode) {
    List l = List::create("Dev");
    auto p = l.addProperty<int32_t>("P");
    p.setMax(5);
    try {
        p.write(6);
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), PROPHANDLING_PROP_VAL_TOO_LARGE);
        EXPECT_STREQ(e.codeName(), "PROPHANDLING_PROP_VAL_TOO_LARGE");
        EXPECT_NE(std::string(e.what()).find("qxPropSetVal"), std::string::npos);
    }
    EXPECT_THROW(l.addProperty<int32_t>("P"), Error); // the name exists
    EXPECT_THROW(Property<double>(p.handle()).read(), Error); // wrong type
}

TEST_F(Wrapper, DictionariesAsNameValuePairs) {
    List l = List::create("Dev");
    auto mode = l.addProperty<int32_t>("Mode");
    mode.addEntry("Off", 0);
    mode.addEntry("On", 1);
    mode.writeText("On");
    EXPECT_EQ(mode.read(), 1);
    EXPECT_EQ(mode.text(), "On");
    const auto entries = mode.entries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, "On");
    EXPECT_EQ(entries[1].second, 1);
    mode.removeDictionary();
    mode.write(5);
    EXPECT_EQ(mode.read(), 5);
}

int64_t add(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* p, size_t n) {
    return n == 2 ? p[0].value.i + static_cast<int64_t>(p[1].value.d) : -1;
}

TEST_F(Wrapper, MethodsTakeTypedArgumentsOrText) {
    List l = List::create("Dev");
    auto m = l.addMethod("Add@iif", &add);
    EXPECT_EQ(m(int32_t{2}, 3.0), 5);
    EXPECT_EQ(m.callText("4 5.5"), 9);
    EXPECT_THROW(m.callText("4"), Error);
}

TEST_F(Wrapper, IterationYieldsOccupiedEntriesInOrderWithNamesAndTypes) {
    List top = List::create("Top");
    List l = List::create("Dev");
    top.adopt(l);
    l.addProperty<int32_t>("A");
    const auto gap = l.addProperty<double>("Gap");
    l.addMethod("Run@ii", &add);
    List sub = List::create("Sub");
    l.adopt(sub);
    l.remove(gap.handle()); // leaves an empty slot that iteration skips

    std::vector<std::string> seen;
    for (qxprop::Component c : l.components())
        seen.push_back(c.name() + ":" + std::to_string(c.isList()) + std::to_string(c.isMethod()) +
                       std::to_string(c.isProperty()));
    EXPECT_EQ(seen, (std::vector<std::string>{"A:001", "Run@ii:010", "Sub:100"}));
    EXPECT_EQ(l.find("A").type(), static_cast<unsigned>(ctPropInt));
    EXPECT_EQ(l.find("A").typeText(), qxprop::Component(l.find("A").handle()).typeText());
    EXPECT_FALSE(l.find("A").typeText().empty());
    EXPECT_EQ(l.find("Sub").list().name(), "Sub");
    EXPECT_EQ(l.findList("Sub").handle(), sub.handle());
    EXPECT_NE(l.find("A").flagsText().find("cfWriteAccess"), std::string::npos);
    try {
        l.find("Nope");
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), PROPHANDLING_COMPONENT_NOT_FOUND);
    }

    List empty = List::create("Empty");
    EXPECT_EQ(empty.components().begin(), empty.components().end());
}

TEST_F(Wrapper, DerivedListsShareUntilWrittenAndKnowTheirBase) {
    List device = List::create("Device");
    List camera = List::create("Channel");
    auto gain = camera.addProperty<int32_t>("Gain");
    gain.write(5);
    List left = camera.derive("Left");
    List right = camera.derive("Right");
    EXPECT_TRUE(left.isDerived()); // top-level, and the links are there all the same
    EXPECT_EQ(left.base().name(), "Channel");
    device.adopt(camera);
    device.adopt(left);
    device.adopt(right);
    EXPECT_EQ(left.name(), "Left");
    EXPECT_TRUE(left.isDerived());
    EXPECT_FALSE(camera.isDerived());
    EXPECT_EQ(left.base().handle(), camera.handle());
    const auto derived = camera.derivedLists();
    ASSERT_EQ(derived.size(), 2u);
    EXPECT_TRUE((derived[0] == left.handle() && derived[1] == right.handle()) ||
                (derived[0] == right.handle() && derived[1] == left.handle()));

    const auto leftGain = left.find("Gain").property<int32_t>();
    EXPECT_TRUE(left.sharesWithBase(leftGain.handle()));
    leftGain.write(7); // copy on write: only Left changes
    EXPECT_FALSE(left.sharesWithBase(leftGain.handle()));
    EXPECT_EQ(gain.read(), 5);
    EXPECT_EQ(right.find("Gain").property<int32_t>().read(), 5);
    left.restoreDefault(leftGain.handle());
    EXPECT_EQ(leftGain.read(), 5);
    EXPECT_THROW(camera.base(), Error);
}

TEST_F(Wrapper, ChangeCallbacksFireAndStopWithTheirOwner) {
    std::vector<ComponentHandle> changes;
    List l = List::create("Dev");
    auto p = l.addProperty<int32_t>("P");
    {
        qxprop::ChangeCallback cb([&](ComponentHandle h) { changes.push_back(h); });
        cb.attach(p.handle());
        p.write(1);
        p.write(1); // unchanged: no call
        p.write(2);
        EXPECT_EQ(changes, (std::vector<ComponentHandle>{p.handle(), p.handle()}));
    }
    p.write(3); // the callback object is gone, and with it its attachment
    EXPECT_EQ(changes.size(), 2u);

    // Kept alive by the list object: fires while the List lives, also after a move.
    int listChanges = 0, propChanges = 0;
    ComponentHandle ph;
    {
        List top = List::create("Top");
        List owner = List::create("Owner");
        top.adopt(owner);
        auto q = owner.addProperty<int32_t>("Q");
        ph = q.handle();
        owner.onChange([&](ComponentHandle) { ++propChanges; }, q.handle());
        owner.onChange([&](ComponentHandle) { ++listChanges; });
        List moved = std::move(owner);
        q.write(4);
        EXPECT_EQ(propChanges, 1);
        EXPECT_GE(listChanges, 1); // the list hears of its entries' changes
        List freeList = List::create("Free");
        int freeChanges = 0;
        freeList.onChange([&](ComponentHandle) { ++freeChanges; }); // top-level: works the same
        freeList.addProperty<int32_t>("R").write(5);
        EXPECT_GE(freeChanges, 1);
    }
    EXPECT_EQ(qxIsPropListValid(ph | 0xFFFFu), 0);
}

// A top-level list made here is a list like any other: name, paths, derivation links and list
// callbacks work without registering it anywhere first.
TEST_F(Wrapper, TopLevelListsHaveNamesPathsLinksAndCallbacks) {
    List camera = List::create("Camera");
    List inner = List::create("Inner");
    List deepest = List::create("Deepest");
    deepest.addProperty<int32_t>("Depth").write(3);
    inner.adopt(deepest);
    camera.adopt(inner);
    EXPECT_EQ(camera.name(), "Camera");
    EXPECT_EQ(camera.findList("Inner/Deepest").find("Depth").property<int32_t>().read(), 3);
    EXPECT_EQ(camera.findList("/Inner//Deepest/").handle(), deepest.handle());
    for (const auto& [path, code] : {std::pair<std::string, int>{"Nope", PROPHANDLING_COMPONENT_NOT_FOUND},
                                     {"Inner/Deepest/Depth", PROPHANDLING_NOT_A_LIST}}) {
        try {
            camera.findList(path);
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), code) << path;
        }
    }

    std::vector<ComponentHandle> changed;
    camera.onChange([&](ComponentHandle h) { changed.push_back(h); });
    auto gain = camera.addProperty<int32_t>("Gain");
    changed.clear();
    gain.write(9);
    EXPECT_FALSE(changed.empty());

    List left = camera.derive("Left");
    EXPECT_EQ(left.name(), "Left");
    EXPECT_EQ(left.base().handle(), camera.handle());
    EXPECT_EQ(camera.derivedLists(), std::vector<ComponentHandle>{left.handle()});

    const std::string file = qxtest::makeTempDir("wrapper-top") + "/camera.xml";
    camera.exportTo(file);
    List loaded = List::importFrom(file);
    EXPECT_EQ(loaded.name(), "Camera");
    EXPECT_EQ(loaded.findList("Inner/Deepest").find("Depth").property<int32_t>().read(), 3);
}

// adopt() takes a list out of what keeps it top-level: positions as registration has them, an
// occupied entry refused with the list left to its object, nothing left over in the tree.
TEST_F(Wrapper, AdoptPlacesTheListAndLeavesNothingBehind) {
    const auto rootIsEmpty = [] {
        TypedValue first{};
        return qxCompGetParam(0x0001FFFFu, cpFirstSibling, nullptr, 0, &first, 1) == 0 &&
               first.value.u == 0x0001FFFFu;
    };
    {
        List parent = List::create("Parent", 3);
        List a = List::create("A"), b = List::create("B"), c = List::create("C");
        EXPECT_EQ(parent.adopt(a, 1), (parent.handle() & 0xFFFF0000u) | 1);
        EXPECT_EQ(parent.adopt(b, QXPROP_POS_FIRST_FREE), (parent.handle() & 0xFFFF0000u) | 0);
        EXPECT_EQ(parent.adopt(c), (parent.handle() & 0xFFFF0000u) | 3);
        EXPECT_EQ(a.name(), "A");
        EXPECT_EQ(parent.findList("C").handle(), c.handle());

        List d = List::create("D");
        d.addProperty<int32_t>("X");
        try {
            parent.adopt(d, 1);
            ADD_FAILURE() << "adopted into an occupied entry";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), PROPHANDLING_LIST_ENTRY_OCCUPIED);
        }
        EXPECT_EQ(d.name(), "D"); // still its own, and deleted with its object
        const ComponentHandle dh = d.handle();
        { List gone = std::move(d); }
        EXPECT_EQ(qxIsPropListValid(dh), 0);
    }
    EXPECT_TRUE(rootIsEmpty());

    // A list made with the C functions is adopted as it is.
    ComponentHandle raw = 0;
    ASSERT_EQ(qxPropListCreate(&raw, "Raw", 0, 3), 0);
    List rawView = List::view(raw);
    EXPECT_THROW(rawView.name(), Error); // never registered: no entry, no name
    {
        List parent = List::create("Parent");
        parent.adopt(rawView);
        EXPECT_EQ(rawView.name(), "Raw");
    }
    EXPECT_EQ(qxIsPropListValid(raw), 0); // went with its owner
    EXPECT_TRUE(rootIsEmpty());
}

// An owning object never deletes a list it no longer owns, even when that list's ID (or its
// holder's) went to another list in the meantime.
TEST_F(Wrapper, AListDeletedThroughTheLibraryLeavesItsIdToOthersAlone) {
    struct Case {
        const char* what;
        bool wholeTree; // the library's end instead of the base's deletion
    };
    for (const Case& c : {Case{"derived list deleted with its base", false},
                          Case{"tree deleted by the library's end", true}}) {
        std::vector<ComponentHandle> others;
        {
            List base = List::create("Base");
            base.addProperty<int32_t>("P");
            List derived = base.derive("Derived");
            List clone = base.clone("Clone");
            if (c.wholeTree) {
                while (qxPropHandlingLibDone() > 0) {
                }
                qxPropHandlingLibInit();
            } else {
                ASSERT_EQ(qxPropListDelete(base.handle()), 0);
                EXPECT_EQ(qxIsPropListValid(derived.handle()), 0) << c.what;
            }
            // New lists until one has the derived list's ID (freed IDs go out again first).
            ComponentHandle reused = QXPROP_INVALID_HANDLE;
            for (int i = 0; i < 256 && reused == QXPROP_INVALID_HANDLE; ++i) {
                others.push_back(create(("Other" + std::to_string(i)).c_str()));
                if (others.back() == derived.handle()) reused = others.back();
            }
            EXPECT_NE(reused, QXPROP_INVALID_HANDLE) << c.what;
        }
        for (ComponentHandle o : others) EXPECT_EQ(qxIsPropListValid(o), 1) << c.what << " " << std::hex << o;
        for (ComponentHandle o : others) qxPropListDelete(o);
        lists_.clear();
    }
}

// A List that cannot get its holder (here: the last list ID went to the list itself) fails to be
// made and leaves every other list alone; it used to fall back to deleting by ID, whatever list
// held the ID by then.
TEST_F(Wrapper, AListWithoutAHolderIsNotMade) {
    std::vector<ComponentHandle> all;
    for (ComponentHandle h = 0; qxPropListCreate(&h, "Filler", 0, 3) == 0;) all.push_back(h);
    ASSERT_GT(all.size(), 1000u);
    ASSERT_EQ(qxPropListDelete(all.back()), 0);
    all.pop_back();
    try {
        List l = List::create("Camera");
        ADD_FAILURE() << "made without a holder";
    } catch (const Error& e) {
        EXPECT_LT(e.code(), 0);
    }
    ComponentHandle again = 0; // the list's ID came free again
    EXPECT_EQ(qxPropListCreate(&again, "Again", 0, 3), 0);
    size_t alive = 0;
    for (ComponentHandle h : all) alive += qxIsPropListValid(h) == 1;
    EXPECT_EQ(alive, all.size());
    qxPropListDelete(again);
    for (ComponentHandle h : all) qxPropListDelete(h);
}

} // namespace
