// Methods: signatures, calls with records and with texts, the lock around the caller's function.
#include "TestSupport.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using qxtest::LogCapture;

// Keeps what the last call into record received, so that a test can call through the C API and
// then look at the arguments from outside. SetUp replaces it with a fresh object; record
// overwrites every field except calls, which counts up. The strings in texts are copies, while the
// value.s members in params and userData are kept as bare pointers.
struct Call {
    ComponentHandle hCall = 0, hList = 0;
    std::vector<TypedValue> userData, params;
    std::vector<std::string> texts;
    int calls = 0;
};
Call g_call;

int64_t record(ComponentHandle hCall, ComponentHandle hList, TypedValue* ud, size_t udCount,
               TypedValue* p, size_t n) {
    g_call.hCall = hCall;
    g_call.hList = hList;
    // With a count of 0 the range is empty, so a null pointer is fine here and leaves an empty
    // vector.
    g_call.userData.assign(ud, ud + udCount);
    g_call.params.assign(p, p + n);
    g_call.texts.clear();
    // Text records are copied while the call is still running, because the records keep only a
    // pointer. The index in texts counts texts, not parameters.
    for (size_t i = 0; i < n; ++i)
        if (p[i].type == ptString) g_call.texts.emplace_back(p[i].value.s);
    ++g_call.calls;
    return 42;
}

class Methods : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        g_call = Call();
        list_ = create("Funcs", 0, 3);
    }
    // Returns the library's code instead of checking it, so that tests can also register what must
    // be refused. The low half 0xFFFF of the handle names no particular slot; on success the
    // handle of the new method replaces it.
    int reg(const char* name, ComponentHandle* h, void* fn = reinterpret_cast<void*>(&record),
            const TypedValue* ud = nullptr, size_t udCount = 0) {
        *h = 0xFFFF;
        return qxPropListRegisterMethod(list_, name, fn, ud, udCount, 3, h);
    }
    // For methods that have to register. It uses EXPECT because the ASSERT macros return without a
    // value and so do not compile in a function that returns one.
    ComponentHandle add(const char* name) {
        ComponentHandle h;
        EXPECT_EQ(reg(name, &h), 0) << name;
        return h;
    }
    ComponentHandle list_ = 0;
};

TEST_F(Methods, SignaturesAreCheckedAtRegistration) {
    struct Case {
        const char* name;
        bool nullFunction;
        int rc;
    } cases[] = {
        {"Reset@v", false, 0},   {"SetGain@iIfs", false, 0}, {"Calc", false, -2027},
        {"Calc@", false, -2027}, {"Calc@iq", false, -2027},  {"Log@vv", false, -2027},
        {"Bad@ix", false, -2027}, {"Bad@iv", false, -2027},  {"Calc", true, -2026},
        {"Good@i", true, -2026},
    };
    // One letter for the result must follow the @, then one for each parameter; v is accepted only
    // as the result, so "Reset@v" passes and "Bad@iv" does not. The two "Calc" rows show the order
    // of the checks: a null function gives -2026 before the missing signature can give -2027.
    for (const Case& c : cases) {
        ComponentHandle h;
        EXPECT_EQ(reg(c.name, &h, c.nullFunction ? nullptr : reinterpret_cast<void*>(&record)), c.rc)
            << c.name;
    }
    ComponentHandle h = 0xFFFF;
    EXPECT_EQ(qxPropListRegisterMethod(list_, nullptr, reinterpret_cast<void*>(&record), nullptr, 0, 3, &h), -2029);
    EXPECT_EQ(qxPropListRegisterMethod(list_, "x@v", reinterpret_cast<void*>(&record), nullptr, 0, 3, nullptr), -2029);
}

TEST_F(Methods, CallWithRecordsPassesThemAsTheyAre) {
    TypedValue ud[2] = {};
    ud[0].type = ptInt;
    ud[0].value.i = 7;
    ud[1].type = ptString;
    ud[1].value.s = "user";
    ComponentHandle h;
    ASSERT_EQ(reg("F@ii", &h, reinterpret_cast<void*>(&record), ud, 2), 0);
    // "F@ii" declares one parameter, but three records are passed. Only the last has a value, so
    // finding 99 at index 2 shows that the whole array arrived.
    TypedValue args[3] = {};
    args[2].value.i64 = 99;
    int64_t result = 0;
    ASSERT_EQ(qxMethCall(h, args, 3, &result), 0); // the count is not checked against the signature
    EXPECT_EQ(result, 42);
    EXPECT_EQ(g_call.hCall, h);
    EXPECT_EQ(g_call.hList, 0xFFFFFFFFu); // the method's list has no owner
    ASSERT_EQ(g_call.userData.size(), 2u);
    EXPECT_EQ(g_call.userData[0].value.i, 7);
    EXPECT_STREQ(g_call.userData[1].value.s, "user");
    EXPECT_EQ(g_call.params.size(), 3u);
    EXPECT_EQ(g_call.params[2].value.i64, 99);
    EXPECT_EQ(qxMethCall(h, nullptr, 0, nullptr), 0);
    EXPECT_EQ(g_call.calls, 2);

    ComponentHandle p = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(list_, "Prop", vtInt, 1, 3, nullptr, &p), 0);
    EXPECT_EQ(qxMethCall(p, nullptr, 0, nullptr), PROPHANDLING_NOT_A_METHOD);
}

TEST_F(Methods, CallWithTextConvertsByTheSignature) {
    LogCapture log;
    const ComponentHandle calc = add("Calc@iii");
    // The first letter of "iii" is the result, which leaves two parameters; 0x10 is read as
    // hexadecimal, 16.
    ASSERT_EQ(qxMethCallS(calc, "1;0x10", ";", nullptr), 0);
    ASSERT_EQ(g_call.params.size(), 2u);
    EXPECT_EQ(g_call.params[0].type, unsigned{ptInt});
    EXPECT_EQ(g_call.params[0].value.i, 1);
    EXPECT_EQ(g_call.params[1].value.i, 16);
    EXPECT_EQ(qxMethCallS(calc, "1", ";", nullptr), PROPHANDLING_WRONG_PARAM_COUNT);
    EXPECT_NE(log.text().find("Wrong parameter count. Expected: 2, got: 1."), std::string::npos);
    EXPECT_EQ(qxMethCallS(calc, "x;1", ";", nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxMethCallS(calc, ";;;1;;2;;", ";", nullptr), 0); // runs of delimiters separate

    const ComponentHandle vf = add("V@vf");
    ASSERT_EQ(qxMethCallS(vf, "1,5", ";", nullptr), 0);
    EXPECT_EQ(g_call.params[0].type, unsigned{ptDouble});
    EXPECT_DOUBLE_EQ(g_call.params[0].value.d, 1.5);
    // With a semicolon as delimiter the comma was a decimal sign. As a delimiter it is refused:
    // splitting "1,5" would have given two tokens and a count error instead.
    EXPECT_EQ(qxMethCallS(vf, "1,5", ",", nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxMethCallS(vf, "1", "_", nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxMethCallS(vf, "1", nullptr, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
    ASSERT_EQ(qxMethCallS(vf, "abc", ";", nullptr), 0); // no number reads as 0.0
    EXPECT_DOUBLE_EQ(g_call.params[0].value.d, 0.0);

    const ComponentHandle s = add("S@vsIp");
    // A lone underscore stands for an empty text, which is why it cannot be a delimiter. The
    // second value needs more than 32 bits, and p reads hexadecimal with or without 0x.
    ASSERT_EQ(qxMethCallS(s, "_ -9000000000 0x7ff0", " ", nullptr), 0);
    ASSERT_EQ(g_call.texts.size(), 1u);
    EXPECT_EQ(g_call.texts[0], "");
    EXPECT_EQ(g_call.params[1].value.i64, -9000000000ll);
    EXPECT_EQ(g_call.params[2].value.u64, 0x7ff0u);
    ASSERT_EQ(qxMethCallS(s, "text 1 7ff0", " ", nullptr), 0);
    EXPECT_EQ(g_call.texts[0], "text");
    EXPECT_EQ(g_call.params[2].value.u64, 0x7ff0u);

    // No text: called without records whatever the signature.
    g_call = Call();
    ASSERT_EQ(qxMethCallS(calc, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_TRUE(g_call.params.empty());
    // Only delimiters: zero tokens.
    const ComponentHandle none = add("N@v");
    EXPECT_EQ(qxMethCallS(none, ";;;", ";", nullptr), 0);
    EXPECT_EQ(qxMethCallS(none, "", "", nullptr), 0);
    EXPECT_EQ(qxMethCallS(add("One@vs"), "a b", "", nullptr), 0); // no delimiters: one token
    EXPECT_EQ(g_call.texts[0], "a b");
}

// The method is registered before its list has an owner, and the second call still reports the new
// entry. So the handle is looked up at each call, and it is the entry in the parent, not the
// list's own handle.
TEST_F(Methods, TheListHandleIsFoundOnceTheListHasAnOwner) {
    const ComponentHandle m = add("M@v");
    ASSERT_EQ(qxMethCall(m, nullptr, 0, nullptr), 0);
    EXPECT_EQ(g_call.hList, 0xFFFFFFFFu);
    const ComponentHandle parent = create("Parent", 0, 3);
    ComponentHandle entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(parent, list_, &entry), 0);
    ASSERT_EQ(qxMethCall(m, nullptr, 0, nullptr), 0);
    EXPECT_EQ(g_call.hList, entry);
}

int64_t callsBack(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) {
    // The lock is released: another thread gets through an export while we are inside.
    auto other = std::async(std::launch::async, [] { return qxIsPropListValid(0); });
    // If the export had to wait for a lock held by this thread, it could not finish in time and
    // done would be false.
    const bool done = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // And this thread may call every export.
    ComponentHandle h = 0;
    const bool created = qxPropListCreate(&h, "fromCallback", 0, 3) == 0 && qxPropListDelete(h) == 0;
    return done && other.get() == 1 && created ? 1 : 0;
}

TEST_F(Methods, TheFunctionRunsWithTheLockReleased) {
    ComponentHandle h;
    ASSERT_EQ(reg("Back@i", &h, reinterpret_cast<void*>(&callsBack)), 0);
    int64_t result = 0;
    ASSERT_EQ(qxMethCall(h, nullptr, 0, &result), 0);
    EXPECT_EQ(result, 1);
    // A caller holding the lock itself keeps it during the call: other threads stay out.
    qxLockCompAccess(0);
    // Replaces the 1 of the first call, so that the last check can only pass if the blocked call
    // has written its result. The other thread writes through the reference; reading it is in
    // order after get has returned.
    result = -1;
    auto blocked = std::async(std::launch::async, [&] { return qxMethCall(h, nullptr, 0, &result); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    qxUnlockCompAccess();
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(result, 1);
}

} // namespace
