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

} // namespace
