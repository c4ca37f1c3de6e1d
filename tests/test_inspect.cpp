// The live view: its protocol against this process's own tree, its refusals, and its behaviour
// towards clients that misbehave, other users and processes that end.
#include "InspectClient.h"
#include "TestSupport.h"

#include "inspect/Inspect.h"
#include "qxPropHandling.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include "platform/WinUtil.h"
#  include <aclapi.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <signal.h>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <sys/wait.h>
#  include <unistd.h>
// POSIX leaves it to the program to declare this. App copies it so that its child gets this
// process's environment plus one more entry.
extern char** environ;
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

using qxtest::answerCode;
using qxtest::answerOk;
using qxtest::InspectClient;
using qxtest::JsonValue;
using qxtest::result;

namespace {

// Looks at the directory entry and not at what is behind it: lstat does not follow links, and a
// socket nobody listens on any more still counts as existing. The tests of clean-up after a dead
// process rely on that.
bool fileExists(const std::string& path) {
#if defined(_WIN32)
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
#endif
}

// Strings go through the C API as an array of char pointers, so the value array gets the address
// of the pointer and not the text itself. force is 0 by default, which leaves the write under the
// property's rights; a test passes 1 to fill the read-only Serial.
int setText(ComponentHandle h, const char* text, int64_t force = 0) {
    const char* slot = text;
    ValArray a = {vtString, 0, 1, static_cast<void*>(&slot)};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, force);
}
// The index selects a value of the property or, with one of the pl keys, a limit of it, so SetUp
// uses the same helper for minimum, maximum, step and default. Unlike in setText, force is 1 by
// default.
int setInt(ComponentHandle h, int index, int64_t value, int64_t force = 1) {
    int64_t slot = value;
    ValArray a = {vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &a, index, QXPROP_SETVAL_VALUES, nullptr, 0, force);
}
// A failed read comes back as the text "<error>", so that a comparison in a test fails showing it
// instead of comparing an unset buffer. The size goes in as the capacity of the buffer.
std::string text(ComponentHandle h) {
    char buf[128];
    size_t size = sizeof buf;
    return qxPropGetValAsStringEx(h, nullptr, buf, &size, 0) == 0 ? buf : "<error>";
}

// The pointer leads into the list it was given, so the answer that holds the list must outlive it.
// Null means that there are no children or none of that name; a caller has to check before it
// follows the pointer. Names are compared in full, with the signature in a method's name.
const JsonValue* child(const JsonValue& list, const std::string& name) {
    const JsonValue* children = list.find("children");
    if (!children) return nullptr;
    for (const JsonValue& c : children->items())
        if (c.find("name")->text() == name) return &c;
    return nullptr;
}

// Handles in the order the change callback reported them. Comparing the whole vector with one
// handle proves both that the callback fired and that it fired once.
std::vector<ComponentHandle> g_changed;
void onChange(ComponentHandle h, int64_t) { g_changed.push_back(h); }

// The write callback of Exposure, as an application writes it: it judges the int it is given.
std::vector<unsigned> g_judgedTypes;
// Returns 1 to refuse and 0 to accept. 4240 lies between 10 and 100000 and on the step of 10, so
// the limits let it pass and this callback alone can turn it down. The types are noted before the
// judgement, so that a test also sees what a refused write was given.
int64_t refuse4240(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* p, size_t n) {
    for (size_t i = 0; i < n; ++i) g_judgedTypes.push_back(p[i].type);
    return n == 1 && p[0].type == ptInt && p[0].value.i == 4240 ? 1 : 0;
}
// With the one argument 21 it returns 42. A call that comes with another number of arguments gives
// -1 instead of reading past the array.
int64_t twice(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* p, size_t n) {
    return n == 1 ? p[0].value.i * 2 : -1;
}

// A camera list in this process, served by the endpoint of this process.
class Inspect : public qxtest::ListFixture {
protected:
    // Builds the tree the tests work on: Camera with Exposure, Mode, Serial and the method Twice,
    // and Channel derived from it. The endpoint runs from the start, so the lists come into being
    // while it serves. The callbacks are attached last, after the writes that set up the limits.
    void SetUp() override {
        ListFixture::SetUp();
        ASSERT_TRUE(qx::inspect::start());
        camera_ = create("Camera");
        const int rw = cfReadAccess | cfWriteAccess;
        exposure_ = prop("Exposure", vtInt, rw);
        // Only the first pair spells out its type, and the others take it from there. With these
        // limits a set of 2004 is stored as 2000 and one of 1000000 is too large.
        for (auto [key, v] : {std::pair{plMin, 10}, {plMax, 100000}, {plInc, 10}, {plDefault, 1000}})
            ASSERT_EQ(setInt(exposure_, key, v), 0);
        TypedValue doc{};
        doc.type = ptString;
        doc.value.s = "Exposure time in microseconds";
        ASSERT_EQ(qxCompSetParam(exposure_, cpDocString, &doc, 1, 1), 0);
        mode_ = prop("Mode", vtInt, rw);
        // Registered in this order, the dictionary shows Continuous as its first item and Single
        // as its second. Mode has not been written yet and reads as Continuous, the name of 0.
        ASSERT_EQ(qxPropRegisterTranslationEntry(mode_, "Continuous", 0, 0), 0);
        ASSERT_EQ(qxPropRegisterTranslationEntry(mode_, "Single", 1, 0), 0);
        serial_ = prop("Serial", vtString, cfReadAccess);
        qxMethodFunction fn = &twice;
        // A function pointer has no conversion to void* that C++ guarantees everywhere, so its
        // bytes are copied. This needs both pointers to have the same size.
        void* function;
        std::memcpy(&function, &fn, sizeof function);
        // The variable goes in as the position, here the end of the list, and comes back as the
        // handle of the new method. It must be set again before each registration.
        method_ = QXPROP_POS_APPEND;
        ASSERT_EQ(qxPropListRegisterMethod(camera_, "Twice@ii", function, nullptr, 0, rw, &method_), 0);
        // Derived only now, when Camera has all its entries. It is added to lists_ behind its
        // base, and TearDown counts on that order.
        ASSERT_EQ(qxPropListDerive(&channel_, camera_, "Channel"), 0);
        lists_.push_back(channel_);
        // These are globals and outlive the fixture object of a test, so whatever the test before
        // left in them has to go.
        g_changed.clear();
        g_judgedTypes.clear();
        ASSERT_EQ(qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &changeCb_), 0);
        ASSERT_EQ(qxCompAttachCallback(exposure_, changeCb_), 0);
        ASSERT_EQ(qxCompCreateCallback(2, &refuse4240, nullptr, 0, &writeCb_), 0);
        ASSERT_EQ(qxCompAttachCallback(exposure_, writeCb_), 0);
    }
    // The endpoint stops first, so that no request can reach a list or a callback while they are
    // being deleted. The queue limit belongs to the whole process and some tests lower it, so the
    // default is put back for the next one.
    void TearDown() override {
        qx::inspect::stop();
        qx::inspect::setClientQueueLimit(qx::inspect::kDefaultClientQueueLimit);
        qxCompDeleteCallback(changeCb_);
        qxCompDeleteCallback(writeCb_);
        // The derived list goes first: deleting the base would take it along.
        std::reverse(lists_.begin(), lists_.end());
        ListFixture::TearDown();
    }
    // Registers a property of one value on Camera and returns its handle. EXPECT is used because
    // the ASSERT macros return without a value, which a function that returns a handle cannot do.
    ComponentHandle prop(const char* name, unsigned type, int flags) {
        ComponentHandle h = QXPROP_POS_APPEND;
        EXPECT_EQ(qxPropListRegisterProp(camera_, name, type, 1, flags, nullptr, &h), 0);
        return h;
    }
    static std::string handleJson(ComponentHandle h) { return std::to_string(h); }

    ComponentHandle camera_ = 0, exposure_ = 0, mode_ = 0, serial_ = 0, method_ = 0, channel_ = 0;
    int64_t changeCb_ = 0, writeCb_ = 0;
};

// Texts are standard JSON for every client (a JSON library's "\u00e9" is é), and bytes that are
// no UTF-8 still come back as they were.
TEST(InspectJson, TextsAreStandardJsonAndBytesComeBack) {
    const struct {
        const char* what;
        std::string bytes;
        const char* json; // as the endpoint writes it
    } cases[] = {
        {"ASCII", "Gain", "\"Gain\""},
        {"UTF-8", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"control characters", std::string("a\x01\x7f\n", 4), "\"a\\u0001\\u007f\\n\""},
        {"a byte that is no UTF-8", "x\xe9y", "\"x\\udce9y\""},
        {"a cut-off sequence", "\xe2\x82", "\"\\udce2\\udc82\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string written = qx::inspect::jsonQuote(c.bytes);
        EXPECT_EQ(written, c.json);
        std::string why;
        const auto back = qx::inspect::parseJson(written, why, 8, 16);
        ASSERT_TRUE(back && back->isString()) << why;
        EXPECT_EQ(back->text(), c.bytes);
    }
    // Only the reading direction, since the endpoint itself writes such characters as plain UTF-8.
    // For the pair d83d de00, 3d shifted left by 10 bits is f400, and adding 200 and 10000 gives
    // U+1F600, which is the four bytes f0 9f 98 80.
    const struct {
        const char* json; // as a standard client writes it
        std::string bytes;
    } read[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\u20ac\"", "\xe2\x82\xac"},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"\"\\u0041\"", "A"},
    };
    for (const auto& r : read) {
        SCOPED_TRACE(r.json);
        std::string why;
        const auto v = qx::inspect::parseJson(r.json, why, 8, 16);
        ASSERT_TRUE(v && v->isString()) << why;
        EXPECT_EQ(v->text(), r.bytes);
    }
    for (const char* bad : {"\"\\ud83d\"", "\"\\udc00\"", "\"\\ude00\""}) {
        std::string why;
        EXPECT_FALSE(qx::inspect::parseJson(bad, why, 8, 16)) << bad;
    }
}

// A tree request without a path returns every list, and the test picks its two by name, so it does
// not depend on their order. All pointers lead into the answer, which therefore stays in a
// variable to the end of the test.
TEST_F(Inspect, TreeDescribesEveryComponent) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    const JsonValue a = c.ask(R"({"id":1,"op":"tree"})");
    ASSERT_TRUE(answerOk(a));
    const JsonValue* camera = nullptr;
    const JsonValue* channel = nullptr;
    for (const JsonValue& l : result(a).find("lists")->items()) {
        if (l.find("name")->text() == "Camera") camera = &l;
        if (l.find("name")->text() == "Channel") channel = &l;
    }
    ASSERT_TRUE(camera && channel);
    const JsonValue* e = child(*camera, "Exposure");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->find("handle")->asInt(), exposure_);
    EXPECT_EQ(e->find("type")->text(), "int");
    EXPECT_EQ(e->find("doc")->text(), "Exposure time in microseconds");
    // Limits and values travel as text and only handles, flags and the like as numbers, hence
    // text() here and asInt() above.
    EXPECT_EQ(e->find("limits")->find("max")->text(), "100000");
    EXPECT_EQ(e->find("limits")->find("inc")->text(), "10");
    const JsonValue* m = child(*camera, "Mode");
    ASSERT_TRUE(m && m->find("dict"));
    EXPECT_EQ(m->find("dict")->items()[1].find("name")->text(), "Single");
    EXPECT_EQ(m->find("values")->items()[0].text(), "Continuous");
    // Serial was registered with read access alone, so the write bit must be clear in the reported
    // flags.
    EXPECT_FALSE(child(*camera, "Serial")->find("flagBits")->asInt().value() & cfWriteAccess);
    EXPECT_EQ(child(*camera, "Twice@ii")->find("signature")->text(), "ii");
    // The derived list's entry still lends the base's property: shared, reported as the base's.
    const JsonValue* d = child(*channel, "Exposure");
    ASSERT_TRUE(d && d->find("derived"));
    EXPECT_TRUE(d->find("derived")->find("shared")->asBool());
    EXPECT_EQ(d->find("source")->asInt(), exposure_);
    // The derived list names its base by handle, as source above names the base's entry, so a
    // client can match them with the handles in the same answer.
    EXPECT_EQ(channel->find("derivedFrom")->asInt(), camera_);
}

// One write that succeeds, then a table of writes that must fail with the library's own code, then
// a write into the derived list. The state after the refusals is compared with the state after the
// first write, so a refusal that stored something would show.
TEST_F(Inspect, SetGoesThroughTheChecksOfTheCApi) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    const std::string h = handleJson(exposure_);
    // Rounded to the step; the application's change callback fires.
    JsonValue a = c.ask(R"({"id":1,"op":"set","handle":)" + h + R"(,"value":2004})");
    ASSERT_TRUE(answerOk(a));
    EXPECT_EQ(text(exposure_), "2000");
    EXPECT_EQ(g_changed, std::vector<ComponentHandle>{exposure_});
    // The H in a request stands for the handle of Exposure, which is known only at run time. The
    // message has to name the limit, value or entry at fault, so that a user can see what was
    // wrong.
    const struct {
        const char* request;
        int code;
        const char* inMessage;
    } refused[] = {
        {R"("handle":H,"value":1000000)", PROPHANDLING_PROP_VAL_TOO_LARGE, "max. value(100000)"},
        {R"("handle":H,"value":"4240")", PROPHANDLING_PROP_VALIDATION_FAILED, "validation"},
        {R"("path":"Camera/Mode","value":"Burst")", PROPHANDLING_INVALID_PROP_VALUE, "Burst"},
        {R"("path":"Camera/Serial","value":"X")", PROPHANDLING_NO_WRITE_RIGHTS, "Serial"},
        {R"("path":"Camera/Nothing","value":"1")", PROPHANDLING_COMPONENT_NOT_FOUND, "Nothing"},
        {R"("handle":H,"values":[])", PROPHANDLING_INVALID_INPUT_PARAMETER, "empty"},
    };
    for (const auto& r : refused) {
        std::string req = std::string(R"({"id":7,"op":"set",)") + r.request + "}";
        // The text "handle": with its quotes and colon is 9 characters long, so the H stands 9
        // after the match and is the one character replaced. Requests that use a path have no
        // match and go out as they are.
        if (const size_t at = req.find("\"handle\":H"); at != std::string::npos) req.replace(at + 9, 1, h);
        a = c.ask(req);
        EXPECT_FALSE(answerOk(a)) << r.request;
        EXPECT_EQ(answerCode(a), r.code) << r.request;
        EXPECT_NE(a.find("message")->text().find(r.inMessage), std::string::npos)
            << r.request << ": " << a.find("message")->text();
        // A refusal also carries the id of its request, which is how a client matches answers with
        // requests.
        EXPECT_EQ(a.find("id")->asInt(), 7);
    }
    EXPECT_EQ(text(exposure_), "2000"); // a refused write stored nothing
    // Still the one change of the first set: a refused write must not reach the change callback.
    EXPECT_EQ(g_changed.size(), 1u);
    // A write into the derived list makes its own copy: the entry is overridden, and a restore
    // shares the base's again.
    a = c.ask(R"({"id":2,"op":"set","path":"Channel/Exposure","value":"500"})");
    ASSERT_TRUE(answerOk(a));
    a = c.ask(R"({"id":3,"op":"tree","path":"Channel/Exposure"})");
    EXPECT_FALSE(result(a).find("lists")->items()[0].find("derived")->find("shared")->asBool());
    ASSERT_TRUE(answerOk(c.ask(R"({"id":4,"op":"restore","path":"Channel/Exposure"})")));
    // The 500 written into Channel is gone and the entry shows the 2000 of the base again.
    a = c.ask(R"({"id":5,"op":"get","path":"Channel/Exposure"})");
    EXPECT_EQ(result(a).find("values")->items()[0].text(), "2000");
}

// A request line with an "xml" member.
std::string loadLine(const std::string& xml) {
    // The request is put together as a JSON value and then written out, because the XML is full of
    // quotes that have to be escaped inside a string. The target is always Camera.
    JsonValue load = JsonValue::object();
    load.set("id", JsonValue::number("1"));
    load.set("op", JsonValue::string("load"));
    load.set("path", JsonValue::string("Camera"));
    load.set("xml", JsonValue::string(xml));
    std::string line;
    qx::inspect::appendJson(line, load);
    return line;
}

TEST_F(Inspect, CallsMethodsAndMovesSettingsAsXml) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    JsonValue a = c.ask(R"({"id":1,"op":"call","path":"Camera/Twice@ii","args":["21"]})");
    ASSERT_TRUE(answerOk(a));
    EXPECT_EQ(result(a).find("result")->asInt(), 42);
    // Two arguments, neither a number, for a method that takes one int: the answer must be an
    // error and not a call with made-up values.
    a = c.ask(R"({"id":2,"op":"call","path":"Camera/Twice@ii","args":["x","y"]})");
    EXPECT_FALSE(answerOk(a));

    ASSERT_EQ(setInt(exposure_, 0, 3000), 0);
    a = c.ask(R"({"id":3,"op":"dump","path":"Camera"})");
    ASSERT_TRUE(answerOk(a));
    std::string xml = result(a).find("xml")->text();
    ASSERT_NE(xml.find("val=\"3000\""), std::string::npos) << xml;
    // Moves the value away from the dumped one, since otherwise a load that does nothing would
    // pass as well.
    ASSERT_EQ(setInt(exposure_, 0, 5000), 0);
    // Loading the dump puts the dumped value back.
    ASSERT_TRUE(answerOk(c.ask(loadLine(xml))));
    EXPECT_EQ(text(exposure_), "3000");
    // Text that is no setting is refused and changes nothing.
    a = c.ask(loadLine("no setting at all"));
    EXPECT_FALSE(answerOk(a));
    EXPECT_EQ(answerCode(a), PROPHANDLING_INVALID_FILE_CONTENT);
    EXPECT_EQ(text(exposure_), "3000");
}

// Puts name and value into the XML as they are, without escaping. They must therefore be free of
// quotes, ampersands and angle brackets, as those used here are.
std::string valueXml(const char* name, const char* value) {
    return std::string("<Property name=\"") + name + "\"><Value index=\"0\" val=\"" + value +
           "\"></Value></Property>";
}

// Starts from Exposure 2000, Mode Continuous and Serial SN-1, and each refused document must leave
// exactly that behind. Since the good value stands first in the document, an implementation that
// writes entry by entry without undoing would be caught.
TEST_F(Inspect, LoadIsAllOrNothing) {
    ASSERT_EQ(setInt(exposure_, 0, 2000), 0);
    // Serial is read-only, so the starting value has to be forced in.
    ASSERT_EQ(setText(serial_, "SN-1", 1), 0);
    InspectClient c;
    ASSERT_TRUE(c.connected());
    // Each document holds a good value first and then one the set path refuses: the good one
    // is put back, and the answer names the refused entry.
    const struct {
        std::string good, bad;
        int code;
        const char* entry;
    } refused[] = {
        {valueXml("Exposure", "3000"), valueXml("Mode", "Burst"), PROPHANDLING_INVALID_PROP_VALUE, "'Mode'"},
        {valueXml("Mode", "Single"), valueXml("Exposure", "4240"), PROPHANDLING_PROP_VALIDATION_FAILED, "'Exposure'"},
        {valueXml("Mode", "Single"), valueXml("Exposure", "900000"), PROPHANDLING_PROP_VAL_TOO_LARGE, "'Exposure'"},
        {valueXml("Exposure", "3000"), valueXml("Serial", "SN-2"), PROPHANDLING_NO_WRITE_RIGHTS, "'Serial'"},
    };
    for (const auto& r : refused) {
        g_changed.clear();
        const JsonValue a = c.ask(loadLine("<PropList name=\"Camera\">" + r.good + r.bad + "</PropList>"));
        EXPECT_FALSE(answerOk(a)) << r.bad;
        EXPECT_EQ(answerCode(a), r.code) << r.bad;
        const std::string message = a.find("message") ? a.find("message")->text() : "";
        // rfind with position 0 matches only at the very start, so the message has to begin with
        // the quoted name of the refused entry.
        EXPECT_EQ(message.rfind(r.entry, 0), 0u) << message;
        // All three values are checked for every row, because the good entry is a different one
        // from row to row.
        EXPECT_EQ(text(exposure_), "2000") << r.bad;
        EXPECT_EQ(text(mode_), "Continuous") << r.bad;
        EXPECT_EQ(text(serial_), "SN-1") << r.bad;
    }
    // A document that does not parse is refused whole, without naming the temporary file.
    const JsonValue broken = c.ask(loadLine("<PropList name=\"Camera\">" + valueXml("Exposure", "3000")));
    EXPECT_EQ(answerCode(broken), PROPHANDLING_INVALID_FILE_CONTENT);
    const std::string why = broken.find("message")->text();
    EXPECT_NE(why.find("the loaded document"), std::string::npos) << why;
    EXPECT_EQ(why.find("inspect-"), std::string::npos) << why;
    EXPECT_EQ(text(exposure_), "2000");
    // A good one applies every value, rounded to the step as a set is; the unchanged read-only
    // value passes.
    g_changed.clear();
    const JsonValue a = c.ask(loadLine("<PropList name=\"Camera\">" + valueXml("Exposure", "3004") +
                                       valueXml("Mode", "Single") + valueXml("Serial", "SN-1") +
                                       "</PropList>"));
    EXPECT_TRUE(answerOk(a)) << a.find("message")->text();
    EXPECT_EQ(text(exposure_), "3000");
    EXPECT_EQ(text(mode_), "Single");
    // Exposure alone carries the change callback, so the list has one entry although Mode was
    // written too. 3004 was rounded to 3000 and reported once.
    EXPECT_EQ(g_changed, std::vector<ComponentHandle>{exposure_});
}

// Values that the setting readers take back in their own form (a combination without flags is
// the empty text, a string with literal text in its format is stored in that form) load back
// from a dump unchanged.
TEST_F(Inspect, ADumpLoadsBackAsItWas) {
    ComponentHandle flags = QXPROP_POS_APPEND, tag = QXPROP_POS_APPEND;
    ASSERT_EQ(qxPropListRegisterProp(camera_, "Flags", vtInt, 1, 3 | cfAllowValueCombinations, nullptr, &flags), 0);
    // The dictionary knows the flags 1 and 4, so the value 0 contains none of them and is shown as
    // the empty text. That text has to be accepted again on loading.
    ASSERT_EQ(qxPropRegisterTranslationEntry(flags, "a", 1, 0), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(flags, "c", 4, 0), 0);
    // The format puts brackets around the value, so "q" reads as "[q]". If a load stored the
    // dumped text as the value, it would read as "[[q]]" afterwards.
    ASSERT_EQ(qxPropListRegisterProp(camera_, "Tag", vtString, 1, 3, "[%s]", &tag), 0);
    ASSERT_EQ(setInt(flags, 0, 0), 0);
    ASSERT_EQ(setText(tag, "q"), 0);
    InspectClient c;
    ASSERT_TRUE(c.connected());
    JsonValue a = c.ask(R"({"id":1,"op":"dump","path":"Camera"})");
    ASSERT_TRUE(answerOk(a));
    const std::string xml = result(a).find("xml")->text();
    g_changed.clear();
    a = c.ask(loadLine(xml));
    EXPECT_TRUE(answerOk(a)) << (a.find("message") ? a.find("message")->text() : "") << xml;
    EXPECT_EQ(text(tag), "[q]");          // read in the format: the value is still "q"
    EXPECT_EQ(text(flags), "");
    EXPECT_TRUE(g_changed.empty());        // nothing to write
}

// Sends 4240 as a number, as a text, as a list of values and inside a loaded document. Each way
// has to be turned down by the write callback, which accepts no other type than an int for its
// judgement.
TEST_F(Inspect, WriteCallbacksJudgeTypedValues) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    // However the value comes, the callback is given the int a C caller would give it.
    const char* requests[] = {
        R"({"id":1,"op":"set","path":"Camera/Exposure","value":4240})",
        R"({"id":1,"op":"set","path":"Camera/Exposure","value":"4240"})",
        R"({"id":1,"op":"set","path":"Camera/Exposure","values":["4240"]})",
    };
    for (const char* r : requests) {
        g_judgedTypes.clear();
        const JsonValue a = c.ask(r);
        EXPECT_EQ(answerCode(a), PROPHANDLING_PROP_VALIDATION_FAILED) << r;
        // One entry means that the callback ran once for the request and was given a single value,
        // already converted from the text.
        EXPECT_EQ(g_judgedTypes, std::vector<unsigned>{ptInt}) << r;
    }
    const JsonValue load = c.ask(loadLine("<PropList name=\"Camera\">" + valueXml("Exposure", "4240") + "</PropList>"));
    EXPECT_EQ(answerCode(load), PROPHANDLING_PROP_VALIDATION_FAILED);
    // The next step above 4240 goes through as text, so it was the value that was refused before
    // and not the form.
    EXPECT_TRUE(answerOk(c.ask(R"({"id":2,"op":"set","path":"Camera/Exposure","value":"4250"})")));
    EXPECT_EQ(text(exposure_), "4250");
}

// The part of a method's name from the @ on may be left out as long as one method fits. Once a
// second method shares the short name, a request with it is answered as not found rather than with
// a choice between the two.
TEST_F(Inspect, MethodsAnswerToTheirNameWithoutSignature) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    JsonValue a = c.ask(R"({"id":1,"op":"call","path":"Camera/Twice","args":["21"]})");
    ASSERT_TRUE(answerOk(a));
    EXPECT_EQ(result(a).find("result")->asInt(), 42);
    // Two methods of that name: only the full names will do.
    qxMethodFunction fn = &twice;
    void* function;
    std::memcpy(&function, &fn, sizeof function);
    ComponentHandle other = QXPROP_POS_APPEND;
    // A new list of types makes this a second method beside the first, though both run the same
    // function.
    ASSERT_EQ(qxPropListRegisterMethod(camera_, "Twice@iii", function, nullptr, 0, 3, &other), 0);
    a = c.ask(R"({"id":2,"op":"call","path":"Camera/Twice","args":["21"]})");
    EXPECT_EQ(answerCode(a), PROPHANDLING_COMPONENT_NOT_FOUND);
    EXPECT_TRUE(answerOk(c.ask(R"({"id":3,"op":"call","path":"Camera/Twice@ii","args":["1"]})")));
}

TEST_F(Inspect, WatchTellsOfListsMadeAndDeleted) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(answerOk(c.ask(R"({"id":1,"op":"watch"})")));
    // Two passes, one that makes a list and one that deletes it, and each has to bring its own
    // event.
    for (const bool make : {true, false}) {
        // Static so that the handle made in the first pass is still there for the second, which
        // deletes the list.
        static ComponentHandle scratch = 0;
        if (make)
            ASSERT_EQ(qxPropListCreate(&scratch, "Scratch", 0, 3), 0);
        else
            ASSERT_EQ(qxPropListDelete(scratch), 0);
        const std::optional<JsonValue> e = c.message();
        ASSERT_TRUE(e) << make;
        EXPECT_EQ(e->find("event")->text(), "tree") << make;
    }
}

// Sends broken, incomplete and misdirected requests one after the other over a single connection.
// Each must get an answer with a code and a message, and the hello at the end shows that the
// connection survived them all.
TEST_F(Inspect, BadInputGetsAnErrorAnswerAndALogLine) {
    ComponentHandle gone = 0;
    ASSERT_EQ(qxPropListCreate(&gone, "Gone", 0, 3), 0);
    // This handle was good once: its list is deleted below, so a request with it has to be told
    // that the list is gone and must not reach another one.
    ComponentHandle goneProp = QXPROP_POS_APPEND;
    ASSERT_EQ(qxPropListRegisterProp(gone, "P", vtInt, 1, 3, nullptr, &goneProp), 0);
    ASSERT_EQ(qxPropListDelete(gone), 0);
    // A hundred arrays inside each other, all properly closed. Deep nesting is what uses up the
    // stack of a recursive parser, so this must end in an error answer as well.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    // The code tells the cases apart: the handle of a deleted list is an invalid list, while a
    // handle 40 beyond Exposure is an invalid component. Bytes that are no UTF-8 in a path do not
    // break the JSON; they are simply a name that nothing has.
    const struct {
        std::string line;
        int code;
    } cases[] = {
        {"{broken", PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"[1,2]", PROPHANDLING_INVALID_INPUT_PARAMETER},
        {R"({"id":1})", PROPHANDLING_INVALID_INPUT_PARAMETER},
        {R"({"id":1,"op":"format-disk"})", PROPHANDLING_UNSUPPORTED_OPERATION},
        {R"({"id":1,"op":"get","handle":"x"})", PROPHANDLING_INVALID_INPUT_PARAMETER},
        {R"({"id":1,"op":"get","handle":-5})", PROPHANDLING_INVALID_INPUT_PARAMETER},
        {R"({"id":1,"op":"get","handle":)" + std::to_string(goneProp) + "}", PROPHANDLING_LIST_ID_INVALID},
        {R"({"id":1,"op":"set","handle":)" + std::to_string(exposure_ + 40) + R"(,"value":1})",
         PROPHANDLING_COMPONENT_ID_INVALID},
        {R"({"id":1,"op":"get","path":"Camera/Twice@ii"})", PROPHANDLING_NOT_A_PROPERTY},
        {R"({"id":1,"op":"dump","handle":)" + std::to_string(exposure_) + "}", PROPHANDLING_NOT_A_LIST},
        {R"({"id":1,"op":"tree","path":"Camera/Exposure/x"})", PROPHANDLING_NOT_A_LIST},
        {deep, PROPHANDLING_INVALID_INPUT_PARAMETER},
        {std::string("{\"id\":1,\"op\":\"get\",\"path\":\"\xff\xfe\"}"), PROPHANDLING_COMPONENT_NOT_FOUND},
    };
    // Created before the first request, so that the log lines of all the refusals are caught.
    qxtest::LogCapture log;
    InspectClient c;
    ASSERT_TRUE(c.connected());
    for (const auto& k : cases) {
        const JsonValue a = c.ask(k.line);
        EXPECT_FALSE(answerOk(a)) << k.line;
        EXPECT_EQ(answerCode(a), k.code) << k.line;
        EXPECT_FALSE(a.find("message")->text().empty()) << k.line;
    }
    // Each refusal left its log line, and the connection still serves.
    const std::string logged = log.text();
    EXPECT_NE(logged.find("qx::inspect::answerRequest: ERROR!!! broken JSON"), std::string::npos) << logged;
    EXPECT_NE(logged.find("qx::inspect::get("), std::string::npos) << logged;
    EXPECT_TRUE(answerOk(c.ask(R"({"id":2,"op":"hello"})")));
}

TEST_F(Inspect, HugeLineIsRefusedWithoutEndingTheConnection) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    // 100 MB without a line end, then a request: the endpoint neither keeps the line nor waits
    // for its end to answer.
    std::atomic<bool> sent{false};
    // Sending runs in a thread of its own, so that this one can already take the refusal while the
    // rest of the 100 MB is still on its way. Each chunk is 1 MiB, and sending stops at the first
    // failure.
    std::thread writer([&] {
        const std::string chunk(1u << 20, 'x');
        bool ok = true;
        for (int i = 0; i < 100 && ok; ++i) ok = c.send(chunk);
        // The line end closes the huge line; what follows is a request of its own and must be read
        // as one.
        ok = ok && c.send("\n{\"id\":9,\"op\":\"hello\"}\n");
        sent = ok;
    });
    const std::optional<JsonValue> first = c.message(60000);
    const std::optional<JsonValue> second = c.message(60000);
    // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
    // thread that was not joined ends the program.
    writer.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(answerCode(*first), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_NE(first->find("message")->text().find("longer than"), std::string::npos);
    EXPECT_TRUE(answerOk(*second));
    EXPECT_EQ(second->find("id")->asInt(), 9);
}

// Writes 200 values, 20 to 2010 in steps of 10, before it reads a single event. Every value
// differs from its neighbours, so a lost, doubled or swapped event shows up as a wrong value at
// its place.
TEST_F(Inspect, WatchPushesEveryChangeInOrder) {
    InspectClient c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(answerOk(c.ask(R"({"id":1,"op":"watch"})")));
    for (int v = 1; v <= 200; ++v) ASSERT_EQ(setInt(exposure_, 0, 10 + v * 10), 0);
    ASSERT_EQ(setText(mode_, "Single"), 0);
    int64_t lastSeq = 0;
    for (int v = 1; v <= 200; ++v) {
        const std::optional<JsonValue> e = c.message();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->find("handle")->asInt(), exposure_);
        EXPECT_EQ(e->find("values")->items()[0].text(), std::to_string(10 + v * 10));
        // The sequence numbers have to rise but need not be consecutive here. The values already
        // prove that nothing is missing.
        EXPECT_GT(e->find("seq")->asInt().value(), lastSeq);
        lastSeq = e->find("seq")->asInt().value();
    }
    const std::optional<JsonValue> m = c.message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->find("values")->items()[0].text(), "Single"); // a dictionary's name
    // Off again: nothing more arrives.
    ASSERT_TRUE(answerOk(c.ask(R"({"id":2,"op":"watch","on":false})")));
    ASSERT_EQ(setInt(exposure_, 0, 70), 0);
    // The hello works as a barrier: an event for the 70 would have been on the way before this
    // answer and would have been collected in events while waiting for it.
    EXPECT_TRUE(answerOk(c.ask(R"({"id":3,"op":"hello"})")));
    EXPECT_TRUE(c.events.empty());
}

TEST_F(Inspect, ClientThatStopsReadingIsDroppedNotWaitedFor) {
    // Lowered so that the queue of a client that does not read overflows soon. TearDown restores
    // the default.
    qx::inspect::setClientQueueLimit(256 * 1024);
    // The first client watches and then never reads; the second does nothing but show, after each
    // drop, that the endpoint goes on serving others.
    InspectClient idle, other;
    ASSERT_TRUE(idle.connected() && other.connected());
    ASSERT_TRUE(answerOk(idle.ask(R"({"id":1,"op":"watch"})")));
    // Far more than the socket buffers and the queue hold; every write returns at once.
    const auto start = std::chrono::steady_clock::now();
    // (Below 4240, which the write callback refuses.)
    for (int v = 0; v < 50000; ++v) ASSERT_EQ(setInt(exposure_, 0, 10 + (v % 400) * 10), 0);
    // A generous bound for a slow machine. A write that waited for the client that does not read
    // would never come back at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The idle client is closed: after what was sent before the drop, the stream ends.
    bool ended = false;
    // Lines sent before the drop may still arrive, so reading goes on until none comes. The count
    // only keeps the loop finite and lies well above the 50000 events written.
    for (int i = 0; i < 200000 && !ended; ++i) ended = !idle.line(5000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(answerOk(other.ask(R"({"id":2,"op":"hello"})")));
    // Requests sent on and on without reading their answers: dropped the same way.
    InspectClient flood;
    ASSERT_TRUE(flood.connected());
    std::string requests;
    // The line end is a separate literal because inside a raw string \n would be two characters.
    // The answers to 2000 tree requests are what fills the queue this time, without any watch.
    for (int i = 0; i < 2000; ++i) requests += R"({"id":1,"op":"tree"})" "\n";
    flood.send(requests); // may fail part-way once the endpoint has dropped it
    ended = false;
    for (int i = 0; i < 200000 && !ended; ++i) ended = !flood.line(5000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(answerOk(other.ask(R"({"id":3,"op":"hello"})")));
}

// Being dropped must not cut a line in half: what the client reads has to end with a complete line
// that says why. This reader is slow but steady, so it gets to the end of the stream.
TEST_F(Inspect, DroppedClientsStreamEndsWithAWholeClosingLine) {
    qx::inspect::setClientQueueLimit(64 * 1024);
    InspectClient slow;
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(answerOk(slow.ask(R"({"id":1,"op":"watch"})")));
    // A client that reads, but far slower than the changes come.
    std::string received;
    std::atomic<bool> ended{false};
    // Takes at most 1024 bytes and then sleeps 2 ms, which is no more than about 500 kB a second.
    // A read that would block is followed by a wait for more data; every other result than Done
    // ends the loop.
    std::thread reader([&] {
        for (;;) {
            char buf[1024];
            size_t n = 0;
            const auto r = slow.connection().read(buf, sizeof buf, n);
            if (r == qx::platform::IoResult::Done) {
                received.append(buf, n);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (r != qx::platform::IoResult::WouldBlock) break;
            std::vector<qx::platform::WaitEntry> e{{&slow.connection(), true, false}};
            if (!qx::platform::waitReady(e, 1000)) break;
        }
        // Set as the last thing, and it is what makes the writing loop below stop.
        ended = true;
    });
    // Changes until the endpoint gives up on the client (a busy machine may take a while).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int v = 0; !ended && std::chrono::steady_clock::now() < deadline; ++v)
        ASSERT_EQ(setInt(exposure_, 0, 10 + (v % 400) * 10), 0);
    if (!ended) qx::inspect::stop(); // ends the stream, without the closing line
    // The text is filled by the reader without a lock, so it may be looked at only after the join.
    reader.join();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n') << received.substr(received.size() - std::min<size_t>(received.size(), 200));
    // Starting at size - 2 skips the final line end and finds the one before it. For "a\nb\n", 4
    // characters long, the search begins at 2 and finds 1, so the last line starts at 2. With a
    // single line nothing is found, and npos + 1 is 0, the start of the text.
    const size_t lastStart = received.rfind('\n', received.size() - 2) + 1;
    const std::string last = received.substr(lastStart);
    EXPECT_NE(last.find("\"ok\":false"), std::string::npos) << last;
    EXPECT_NE(last.find("dropped"), std::string::npos) << last;
}

// A watcher that reads, but a tenth as fast as the application writes: the events it could not
// take give way to overflow lines, and it watches on to the last change.
TEST_F(Inspect, WatcherThatFallsBehindLosesEventsToAnOverflowLineAndWatchesOn) {
    // 16 MiB, against the small limits of the two tests above: here the client should fall behind
    // and stay connected.
    qx::inspect::setClientQueueLimit(16u << 20); // far above the socket's buffer
    InspectClient slow;
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(answerOk(slow.ask(R"({"id":1,"op":"watch"})")));
    // The count of writes made so far, from which the reader works out how much it may take. The
    // atomics are all that the two threads share while both run; the received text belongs to the
    // reader until the join.
    std::atomic<int64_t> written{0};
    std::atomic<bool> writing{true}, overflowSeen{false}, ended{false};
    std::string received;
    std::thread reader([&] {
        using Clock = std::chrono::steady_clock;
        int64_t before = 0;
        auto quietSince = Clock::now();
        for (;;) {
            // About 130 bytes a change: a tenth of what came since the last turn, all once the
            // writes are done.
            const int64_t now = written.load();
            const bool done = !writing.load();
            // At about 130 bytes a change, 13 bytes for each new change is a tenth: 1000 changes
            // since the last turn allow 13000 bytes of some 130000. The minimum of 1 keeps the
            // reader reading when nothing new was written. Once the writes are done there is no
            // limit, so that the rest can drain.
            size_t budget = done ? std::numeric_limits<size_t>::max() : static_cast<size_t>(std::max<int64_t>(1, (now - before) * 13));
            before = now;
            size_t got = 0;
            while (got < budget) {
                char buf[4096];
                size_t n = 0;
                // Asks for no more than is left of the budget, as a full buffer would let a slow
                // turn read too much.
                const auto r = slow.connection().read(buf, std::min(sizeof buf, budget - got), n);
                if (r == qx::platform::IoResult::WouldBlock) break;
                if (r != qx::platform::IoResult::Done) {
                    ended = true;
                    return;
                }
                const size_t old = received.size();
                received.append(buf, n);
                got += n;
                // The word with its quotes is 10 characters long and may be split between two
                // reads, so the search starts 16 characters before the new data. Going back no
                // further keeps it from scanning all the received text each time.
                if (received.find("\"overflow\"", old > 16 ? old - 16 : 0) != std::string::npos) overflowSeen = true;
            }
            if (got > 0) quietSince = Clock::now();
            // Silence alone is not the end, since the writer may just have been held up. It counts
            // only after the writes are done, and then for half a second.
            if (done && Clock::now() - quietSince > std::chrono::milliseconds(500)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Flat out until an overflow line has come, and a while after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Equal to the deadline for as long as no overflow line has been seen. The loop uses this as
    // its flag, so the stop time is moved once, to 300 ms after the first overflow, and those 300
    // ms produce more changes behind it.
    std::chrono::steady_clock::time_point stopAt = deadline;
    for (int v = 0; std::chrono::steady_clock::now() < stopAt; ++v) {
        ASSERT_EQ(setInt(exposure_, 0, 10 + (v % 400) * 10), 0);
        // Relaxed order is enough, because the number only sets the reader's pace and no other
        // data depends on it.
        written.store(v + 1, std::memory_order_relaxed);
        if (stopAt == deadline && overflowSeen)
            stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    // The loop writes nothing above 4000, so 5000 marks the last change beyond doubt. It is
    // written before the flag is cleared, so the reader is still draining when its event comes.
    ASSERT_EQ(setInt(exposure_, 0, 5000), 0);
    writing = false;
    reader.join();
    ASSERT_TRUE(overflowSeen);
    EXPECT_FALSE(ended) << "dropped";
    // Every line whole and in order; an overflow line takes the numbers of the events it stands for.
    int64_t lastSeq = 0, overflows = 0, afterOverflow = 0;
    std::string last;
    size_t start = 0;
    // Walks through the complete lines only. What might be left behind the last line end is caught
    // after the loop, where start must equal the size.
    for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1) {
        last = received.substr(start, nl - start);
        std::string why;
        const std::optional<JsonValue> m = qx::inspect::parseJson(last, why);
        ASSERT_TRUE(m && m->find("seq")) << last;
        const int64_t seq = m->find("seq")->asInt().value();
        if (m->find("event")->text() == "overflow") {
            const int64_t lost = m->find("lost")->asInt().value();
            EXPECT_GT(lost, 0);
            // The lost events keep their numbers and the overflow line takes the next one. If the
            // last line seen was 40 and 5 events were lost, they were 41 to 45 and the overflow
            // line is 46.
            EXPECT_EQ(seq, lastSeq + lost + 1) << last;
            ++overflows;
            // Counts again from each overflow line, so that a number above 0 at the end means that
            // ordinary events followed the last of them.
            afterOverflow = 0;
        } else {
            EXPECT_EQ(m->find("event")->text(), "change") << last;
            EXPECT_GT(seq, lastSeq) << last;
            ++afterOverflow;
        }
        lastSeq = seq;
    }
    EXPECT_EQ(start, received.size());
    EXPECT_GE(overflows, 1);
    EXPECT_GT(afterOverflow, 0);
    std::string why;
    const std::optional<JsonValue> final = qx::inspect::parseJson(last, why);
    ASSERT_TRUE(final && final->find("values")) << last;
    // The last line is the change to 5000: the client has the current value although it missed
    // others on the way.
    EXPECT_EQ(final->find("values")->items()[0].text(), "5000");
}

#if !defined(_WIN32)
TEST_F(Inspect, AnotherUserIsRefused) {
    // Only root may take on the identity of another user, so in an ordinary run there is nothing
    // to test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string path = qx::inspect::socketPath(static_cast<int>(::getpid()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exit codes: 0 refused as expected, 1 connected and got an answer, 2 setup failed.
    auto child = [&](bool pastFileAccess) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Past the file access: the socket is opened by its inode while still root, and made
            // writable for all, so that only the endpoint's own check can refuse. (setfsuid would
            // be simpler, but some sandboxes lack it.)
            int pathFd = -1;
            if (pastFileAccess && (pathFd = ::open(path.c_str(), O_PATH | O_CLOEXEC)) < 0)
                ::_exit(2);
            // Comes after the open above, which still needs root, and before the connect, which
            // the endpoint must see as coming from the other user.
            if (::seteuid(65534) != 0) ::_exit(2);
            const std::string target =
                pastFileAccess ? "/proc/self/fd/" + std::to_string(pathFd) : path;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The structure was zeroed and the copy stops one short of its end, so the path is
            // terminated at any length.
            std::strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (!pastFileAccess) ::_exit(0); // the socket's mode already keeps it out
                std::fprintf(stderr, "connect %s: %s\n", target.c_str(), std::strerror(errno));
                ::_exit(2);
            }
            const char req[] = "{\"id\":1,\"op\":\"hello\"}\n";
            // The endpoint may have closed it already: no SIGPIPE for that.
            if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
            // Readable means either an answer or a closed connection, and the read tells them
            // apart: bytes mean that this user was served, and 0 or an error means that it was
            // refused.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 10000);
            char buf[64];
            ::_exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
        }
        return qxtest::waitChild(pid);
    };
    qxtest::LogCapture log(0x80000004u);
    EXPECT_EQ(child(false), 0);
    // Opens the file mode for everyone, so that for the second child the check of the user in the
    // endpoint is all that is left.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int past = child(true);
    ::chmod(path.c_str(), 0600);
    InspectClient mine;
    EXPECT_TRUE(answerOk(mine.ask(R"({"id":1,"op":"hello"})")));
    // Judged only now, after the mode has been put back and the own connection tested, because the
    // skip leaves the test here.
    if (past == 2) GTEST_SKIP() << "this system cannot reach the socket as another user";
    EXPECT_EQ(past, 0);
    EXPECT_NE(log.text().find("Refused a connection of another user"), std::string::npos);
}

#else
// Wine has a single user: what keeps others out here is the pipe's access list, which names
// this user alone; and a pipe that someone made first under the endpoint's name is not served on.
TEST_F(Inspect, OnlyThisUserMayOpenThePipe) {
    // The pipe's name is derived from the same path that names the socket on other systems, so
    // client and endpoint agree on it from the process id alone.
    const std::wstring name = qx::platform::localPipeName(
        qx::inspect::socketPath(static_cast<int>(GetCurrentProcessId())));
    // READ_CONTROL is asked for besides reading and writing, because without it the owner and the
    // access list of the pipe cannot be queried.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(qx::platform::isCurrentUser(owner));
    ASSERT_NE(dacl, nullptr);
    // Exactly one entry, checked below to be an allowing one for this user. A second entry would
    // let in someone else or keep someone out.
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID is stored inside the entry itself and SidStart is its first part, so the address of
    // that member is the address of the SID.
    EXPECT_TRUE(qx::platform::isCurrentUser(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    // The owner and the access list point into this block, so it is released only after their last
    // use.
    LocalFree(sd);
    CloseHandle(h);

    // The endpoint gives up the name first, so that the test can take it and play the one who came
    // earlier.
    qx::inspect::stop();
    HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    {
        qxtest::LogCapture log;
        // The start has to fail and say so in the log. Once the other pipe is closed below, the
        // same call succeeds, so the failure leaves nothing behind that blocks a later start.
        EXPECT_FALSE(qx::inspect::start());
        EXPECT_NE(log.text().find("The live view is off"), std::string::npos) << log.text();
    }
    CloseHandle(squatter);
    ASSERT_TRUE(qx::inspect::start());
    InspectClient mine;
    EXPECT_TRUE(answerOk(mine.ask(R"({"id":1,"op":"hello"})")));
}
#endif

// ---- other processes ---------------------------------------------------------------------------

#if defined(_WIN32)
// A program of the build as a child with its standard handles given (null: this process's).
struct Spawned {
    // Owned by whoever receives it and to be closed there. After a failed start it stays null and
    // the pid -1.
    HANDLE process = nullptr;
    int pid = -1;
};
// Starts the program with inheritable handles passed on. Each argument is quoted on its own,
// because Windows hands a program one command line and not a list.
Spawned spawnWith(std::string program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                  HANDLE err, bool inspect) {
    std::string line = qxtest::commandLineArg(program);
    for (const std::string& a : args) line += " " + qxtest::commandLineArg(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // With this flag the system takes all three handles from the structure, which is why a missing
    // one is filled with this process's own.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in ? in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err ? err : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Set in this process just for the time of the call, since the child is given no environment
    // block of its own and so copies this one.
    if (inspect) qxtest::setEnv("QXPROP_INSPECT", "1"); // inherited by the child only
    const bool ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi) != 0;
    if (inspect) qxtest::setEnv("QXPROP_INSPECT", nullptr);
    if (!ok) return {};
    CloseHandle(pi.hThread);
    return {pi.hProcess, static_cast<int>(pi.dwProcessId)};
}

// The exit code, or -signal for the 0x100 + signal that TerminateProcess gave it here.
int exitOf(HANDLE process) {
    DWORD code = 0;
    // A timeout of 60 seconds or a failed query gives -1001, which no code mapped below can be
    // mistaken for. Codes from 0x100 to 0x13f are signals: 0x109 becomes -9, as a killed child is
    // reported on other systems.
    if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code))
        return -1001;
    return code >= 0x100 && code < 0x140 ? -static_cast<int>(code - 0x100) : static_cast<int>(code);
}

// A child whose standard input and output are pipes of this process.
class Child {
public:
    // Makes both pipes, starts the program on their far ends and keeps the near ends. If a pipe
    // cannot be made it returns early, and the pid stays -1, which the tests check.
    Child(const std::string& program, const std::vector<std::string>& args, bool inspect) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE inRead = nullptr, outWrite = nullptr;
        if (!CreatePipe(&inRead, &toChild_, &sa, 0) || !CreatePipe(&fromChild_, &outWrite, &sa, 0)) return;
        // The near ends must not pass to the child. Holding a writing end of its own input, it
        // would never see that input end.
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
        const Spawned s = spawnWith(program, args, inRead, outWrite, nullptr, inspect);
        // The child has its own copies now. As long as this process kept the writing end open,
        // reading the child's output could not notice that the child has ended.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        process_ = s.process;
        pid_ = s.pid;
    }
    ~Child() {
        // A test that stopped early leaves a running child, which is ended here and waited for.
        // After wait() there is nothing left but the handles to close.
        if (process_ && !waited_) {
            TerminateProcess(process_, 0x100 + SIGKILL);
            exitOf(process_);
        }
        for (HANDLE h : {process_, toChild_, fromChild_})
            if (h) CloseHandle(h);
    }
    int pid() const { return pid_; }
    void command(const std::string& line) {
        const std::string l = line + "\n";
        DWORD n = 0;
        WriteFile(toChild_, l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
    }
    // Returns a line without its line end. On a timeout or at the end of the output it returns
    // what has come so far, possibly nothing, so callers tell these cases from a line by comparing
    // the text.
    std::string readLine(int timeoutMs = 10000) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            DWORD avail = 0, n = 0;
            // ReadFile would block on an empty pipe beyond any timeout, so the pipe is asked first
            // and read only when a byte is there. The call fails once the child has closed its
            // end, which ends the line.
            if (!PeekNamedPipe(fromChild_, nullptr, 0, nullptr, &avail, nullptr)) return line;
            if (avail == 0) {
                if (std::chrono::steady_clock::now() > deadline) return line;
                Sleep(5);
                continue;
            }
            char ch;
            if (!ReadFile(fromChild_, &ch, 1, &n, nullptr) || n != 1 || ch == '\n') return line;
            if (ch != '\r') line += ch;
        }
    }
    int wait() {
        waited_ = true;
        return exitOf(process_);
    }

protected:
    // Marks the start as failed for the tests, which look at the pid. The process handle is kept,
    // so the destructor still ends the child.
    void fail() { pid_ = -1; }

private:
    HANDLE process_ = nullptr, toChild_ = nullptr, fromChild_ = nullptr;
    int pid_ = -1;
    bool waited_ = false;
};

// tests/helper_inspect as a child with pipes on stdin and stdout and QXPROP_INSPECT=1.
class App : public Child {
public:
    App() : Child(std::string(QXPROP_TEST_BIN_DIR) + "/helper_inspect.exe", {}, true) {
        // Reading the first line waits until the helper is up, so a test can connect right after
        // the constructor.
        if (readLine().rfind("ready ", 0) != 0) fail();
    }
};

#else
// tests/helper_inspect as a child with pipes on stdin and stdout and QXPROP_INSPECT=1.
class App {
public:
    App() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        // Put together before the fork, so that the child has only system calls left to make
        // before it becomes the helper.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.emplace_back("QXPROP_INSPECT=1");
        std::vector<char*> envp;
        // The pointers lead into the strings, so all the strings must be in place first; adding
        // one later could move them.
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = std::string(QXPROP_TEST_BIN_DIR) + "/helper_inspect";
        char* argv[] = {program.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toApp_ = in[1];
        fromApp_ = out[0];
        // Waits for the helper to be up. If the program could not be run the child exits with 127,
        // the pipe ends, and the empty line counts as a failed start.
        const std::string ready = readLine();
        if (ready.rfind("ready ", 0) != 0) pid_ = -1;
    }
    ~App() {
        // The check for a positive pid matters: kill with -1 would signal every process this user
        // may reach. After wait() the pid is no longer ours and may already belong to another
        // process.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            qxtest::waitChild(pid_);
        }
        if (toApp_ >= 0) ::close(toApp_);
        if (fromApp_ >= 0) ::close(fromApp_);
    }
    int pid() const { return pid_; }
    void command(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] ssize_t n = ::write(toApp_, l.data(), l.size());
    }
    // The timeout applies to each character and not to the line as a whole. A timeout or the end
    // of the output returns what has come so far, without saying which it was.
    std::string readLine(int timeoutMs = 10000) {
        std::string line;
        char ch;
        for (;;) {
            pollfd p{fromApp_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || ::read(fromApp_, &ch, 1) != 1) return line;
            if (ch == '\n') return line;
            line += ch;
        }
    }
    int wait() {
        waited_ = true;
        return qxtest::waitChild(pid_);
    }

private:
    int pid_ = -1;
    int toApp_ = -1, fromApp_ = -1;
    bool waited_ = false;
};


#endif

using qxtest::qxprop;
using qxtest::ToolRun;

// Runs the command line tool against a helper process and reads both sides: what the tool prints,
// and what the helper reports on its own output. The helper's lines show that a change really went
// through the application's callbacks.
TEST(InspectProcess, ToolListsAndDrivesARunningProcess) {
    App app;
    ASSERT_GT(app.pid(), 0);
    const std::string pid = std::to_string(app.pid());
    ToolRun r = qxprop({"live"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find(pid + "\n"), std::string::npos) << r.out;
    r = qxprop({"live", pid, "tree"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("  Exposure (int) = 1000  [min=10 max=100000 inc=10 default=1000]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serial (string) = SN-123  0x00020003 read-only"), std::string::npos) << r.out;
    r = qxprop({"live", pid, "set", "Camera/Exposure", "3000"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // Reading this line also clears the way: each report of the helper has to be taken in order,
    // or a later comparison would get an earlier line.
    EXPECT_EQ(app.readLine(), "callback Camera/Exposure 3000");
    // A refusal: exit code 1 and the library's code and text on stderr.
    r = qxprop({"live", pid, "set", "Camera/Exposure", "999999"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("PROPHANDLING_PROP_VAL_TOO_LARGE (-2017): EProperty: The assigned value"), std::string::npos) << r.err;
    r = qxprop({"live", pid, "get", "Camera/Exposure", "--json"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("\"values\":[\"3000\"]"), std::string::npos) << r.out;
    r = qxprop({"live", pid, "call", "Camera/Trigger@ii", "6"});
    EXPECT_EQ(r.out, "12\n");
    EXPECT_EQ(app.readLine(), "method Trigger 6");
    // A dump loaded back as one update.
    const std::string file = qxtest::makeTempDir("live-dump") + "/camera.xml";
    ASSERT_EQ(qxprop({"live", pid, "dump", "Camera", file}).exit, 0);
    // The application changes the value itself, so that the load has something to undo. The
    // callback's line comes before the result of the command because it fires during the set.
    app.command("set Camera/Exposure 4000");
    EXPECT_EQ(app.readLine(), "callback Camera/Exposure 4000");
    ASSERT_EQ(app.readLine(), "set Camera/Exposure 0");
    EXPECT_EQ(qxprop({"live", pid, "load", "Camera", file}).exit, 0);
    // 3000 is the value at the time of the dump: the 999999 in between was refused and left it
    // alone.
    EXPECT_EQ(app.readLine(), "callback Camera/Exposure 3000");
    // watch: the answer once the watch is on, then each change as one line.
#if defined(_WIN32)
    Child watch(QXPROP_TOOL_PATH, {"live", pid, "watch", "--count", "1", "--json"}, false);
    // Waiting for this line keeps the order: a change made before the watch is on would bring no
    // event.
    EXPECT_EQ(watch.readLine(), R"({"watching":true})");
    app.command("set Camera/Gain 2.5");
    const std::string event = watch.readLine();
    EXPECT_NE(event.find(R"("name":"Gain")"), std::string::npos) << event;
    // Set as 2.5 and reported as 2.50, since events carry the text of the property in its own
    // format. One event was asked for, so the tool then ends by itself.
    EXPECT_NE(event.find(R"("values":["2.50"])"), std::string::npos) << event;
    EXPECT_EQ(watch.wait(), 0);
#else
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t watch = ::fork();
    if (watch == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(QXPROP_TOOL_PATH, QXPROP_TOOL_PATH, "live", pid.c_str(), "watch", "--count", "1",
                "--json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads one line of the tool, character by character, so that nothing of the next line is
    // swallowed. It gives up after 10 seconds without a character.
    const auto readLine = [&] {
        std::string line;
        char ch;
        for (pollfd p{out[0], POLLIN, 0}; ::poll(&p, 1, 10000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n';)
            line += ch;
        return line;
    };
    // Waiting for this line keeps the order: a change made before the watch is on would bring no
    // event.
    EXPECT_EQ(readLine(), R"({"watching":true})");
    app.command("set Camera/Gain 2.5");
    const std::string event = readLine();
    EXPECT_NE(event.find(R"("name":"Gain")"), std::string::npos) << event;
    EXPECT_NE(event.find(R"("values":["2.50"])"), std::string::npos) << event;
    // One event was asked for, so the tool ends by itself with 0 after printing it.
    EXPECT_EQ(qxtest::waitChild(watch), 0);
    ::close(out[0]);
#endif
    // The exit code separates two kinds of failure: 2 for a command line that makes no sense, such
    // as a pid with a letter in it or an unknown command, and 1 for a proper request that could
    // not be carried out.
    EXPECT_EQ(qxprop({"live", "12x", "tree"}).exit, 2);
    EXPECT_EQ(qxprop({"live", "4194303", "tree"}).exit, 1); // no such process serves
    EXPECT_EQ(qxprop({"live", pid, "frobnicate"}).exit, 2);
}

// One HTTP exchange with the property browser's server: the status and the body.
#if defined(_WIN32)
std::pair<int, std::string> http(int port, const std::string& request) {
    // Winsock has to be started before the first socket. The static makes that happen once,
    // however many requests follow.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return {-1, ""};
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(fd);
        return {-1, ""};
    }
    ::send(fd, request.data(), static_cast<int>(request.size()), 0);
    // Ends the reading after 10 seconds of silence, so that a server that keeps the connection
    // open cannot hang the test.
    const DWORD timeout = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string reply;
    char buf[65536];
    for (int n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::closesocket(fd);
    // A status below 0 is no answer of the server: -1 for no connection and -2 for a reply that is
    // not HTTP/1.1. "HTTP/1.1 " is 9 characters long, so the number starts at 9, and the body
    // starts 4 after the blank line's first character.
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return {-2, reply};
    const size_t body = reply.find("\r\n\r\n");
    return {std::atoi(reply.c_str() + 9), body == std::string::npos ? "" : reply.substr(body + 4)};
}
#else
// Sends the request as it is given, so a test can leave out or falsify any header, and reads until
// the server closes the connection or is silent for 10 seconds. The status is -1 without a
// connection and -2 for a reply that is not HTTP/1.1.
std::pair<int, std::string> http(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {-1, ""};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return {-2, reply};
    const size_t body = reply.find("\r\n\r\n");
    // The prefix checked above is 9 characters long, so the status number starts at 9: "HTTP/1.1
    // 403" gives 403. The 4 skips the two line ends that separate the headers from the body.
    return {std::atoi(reply.c_str() + 9), body == std::string::npos ? "" : reply.substr(body + 4)};
}

#endif

// Takes port and token from the address the server prints and then varies one thing at a time.
// Requests are written out by hand, because what matters is how the server treats a missing or
// wrong header.
TEST(InspectProcess, BrowserServerChecksTokenAndHostOnEveryRequest) {
    App app;
    ASSERT_GT(app.pid(), 0);
    // qxprop serve as a child whose first line is its address.
#if defined(_WIN32)
    Child serve(QXPROP_TOOL_PATH, {"serve", std::to_string(app.pid())}, false);
    const std::string url = serve.readLine();
#else
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t serve = ::fork();
    if (serve == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string pid = std::to_string(app.pid());
        ::execl(QXPROP_TOOL_PATH, QXPROP_TOOL_PATH, "serve", pid.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string url;
    char ch;
    for (pollfd p{out[0], POLLIN, 0}; ::poll(&p, 1, 10000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n';)
        url += ch;
#endif
    const size_t colon = url.find(':', 7), slash = url.find('/', 7), eq = url.find("token=");
    ASSERT_TRUE(colon != std::string::npos && slash != std::string::npos && eq != std::string::npos) << url;
    const int port = std::atoi(url.c_str() + colon + 1);
    // "token=" is 6 characters long, and the token is the whole rest of the line.
    const std::string token = url.substr(eq + 6);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string hello = R"({"op":"hello"})";
    const auto post = [&](const std::string& target, const std::string& headers) {
        return http(port, "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " +
                              std::to_string(hello.size()) + "\r\n\r\n" + hello);
    };
    // Only the right token together with the right Host gets the page. A token with one character
    // too many, no Host, or a foreign one gives 403, and so does the event stream without a token.
    // The 404 needs both to be right, so an unknown page is only told to someone who may ask.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"GET /?token=" + token + " HTTP/1.1\r\n" + host + "\r\n", 200},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 403},
        {"GET /?token=" + token + "x HTTP/1.1\r\n" + host + "\r\n", 403},
        {"GET /?token=" + token + " HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", 403},
        {"GET /?token=" + token + " HTTP/1.1\r\n\r\n", 403},
        {"GET /events HTTP/1.1\r\n" + host + "\r\n", 403},
        {"GET /nothing?token=" + token + " HTTP/1.1\r\n" + host + "\r\n", 404},
    };
    for (const auto& k : cases) EXPECT_EQ(http(port, k.request).first, k.status) << k.request;
    EXPECT_NE(http(port, cases[0].request).second.find("<title>qxprop live</title>"), std::string::npos);
    // The request is passed on to the process being served, whose pid comes back in the body.
    auto [status, body] = post("/api?token=" + token, host);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"pid\":" + std::to_string(app.pid())), std::string::npos) << body;
    // Token and Host are right here, so the foreign Origin alone causes the refusal.
    EXPECT_EQ(post("/api?token=" + token, host + "Origin: http://attacker.example\r\n").first, 403);
    EXPECT_EQ(post("/api", host).first, 403);
    // The server ends with the process it serves.
    app.command("quit");
    EXPECT_EQ(app.wait(), 0);
#if defined(_WIN32)
    EXPECT_EQ(serve.wait(), 0);
#else
    EXPECT_EQ(qxtest::waitChild(serve), 0);
    ::close(out[0]);
#endif
}

TEST(InspectProcess, ExitWithClientsAttachedEndsTheirStreams) {
    App app;
    ASSERT_GT(app.pid(), 0);
    const std::string path = qx::inspect::socketPath(app.pid());
    ASSERT_TRUE(fileExists(path));
    // One client that watches and one that only asked something: both have to see their stream
    // end.
    InspectClient watcher(app.pid()), idle(app.pid());
    ASSERT_TRUE(answerOk(watcher.ask(R"({"id":1,"op":"watch"})")));
    ASSERT_TRUE(answerOk(idle.ask(R"({"id":1,"op":"hello"})")));
    app.command("set Camera/Exposure 5000");
    EXPECT_EQ(app.readLine(), "callback Camera/Exposure 5000");
    const std::optional<JsonValue> e = watcher.message();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->find("values")->items()[0].text(), "5000");
    app.command("quit");
    EXPECT_EQ(app.wait(), 0); // the unload stopped the thread with both clients attached
    // No line within the time given: nothing is left to read after the process has ended.
    EXPECT_FALSE(watcher.line(5000));
    EXPECT_FALSE(idle.line(5000));
    // A process that ends in the normal way removes its own entry, unlike the killed one in the
    // next test.
    EXPECT_FALSE(fileExists(path));
}

TEST(InspectProcess, SocketOfADeadProcessIsCleanedUp) {
    // Killed: nobody removes its socket. The next endpoint to start, or qxprop live, does.
    const auto killedApp = [](int& pid) {
        App app;
        pid = app.pid();
        app.command("kill");
        // Waiting here makes sure that the process is really dead, so the path can belong to
        // nobody any more.
        EXPECT_EQ(app.wait(), -SIGKILL);
        const std::string path = qx::inspect::socketPath(pid);
#if defined(_WIN32)
        // The system deletes the marker with the dead process's handles; one that stays after a
        // crash of the system is an empty file, made here to stand for it.
        EXPECT_FALSE(fileExists(path));
        std::ofstream(path, std::ios::binary).flush();
#endif
        return path;
    };
    int deadPid = 0;
    std::string path = killedApp(deadPid);
    ASSERT_TRUE(fileExists(path));
    // The entry is still there, but nobody answers behind it.
    EXPECT_FALSE(InspectClient(deadPid).connected());
    // The endpoint of this process is started only for the clean-up it does on the way, and
    // stopped at once.
    ASSERT_TRUE(qx::inspect::start());
    qx::inspect::stop();
    EXPECT_FALSE(fileExists(path));

    // A second dead process, since the first one's entry is gone. This time the tool's listing has
    // to do the cleaning, and it must not show the dead pid.
    path = killedApp(deadPid);
    ASSERT_TRUE(fileExists(path));
    const ToolRun r = qxprop({"live"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.find(std::to_string(deadPid)), std::string::npos) << r.out;
    EXPECT_FALSE(fileExists(path));
}

} // namespace
