// The live view busy with several clients while the application writes, creates and deletes on
// its own threads: no race, no deadlock, events in order, and the application never waits for a
// client.
#include "InspectClient.h"
#include "TestSupport.h"

#include "inspect/Inspect.h"
#include "qxPropHandling.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using qxtest::answerCode;
using qxtest::answerOk;
using qxtest::InspectClient;
using qxtest::JsonValue;

namespace {

int setInt(ComponentHandle h, int64_t value) {
    int64_t slot = value;
    ValArray a = {vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0);
}

class InspectConcurrency : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        ASSERT_TRUE(qx::inspect::start());
        list_ = create("Load");
        for (int i = 0; i < 6; ++i) {
            ComponentHandle h = QXPROP_POS_APPEND;
            const std::string name = "P" + std::to_string(i);
            ASSERT_EQ(qxPropListRegisterProp(list_, name.c_str(), vtInt, 1, 3, nullptr, &h), 0);
            int64_t max = 1000000;
            ValArray a = {vtInt, 0, 1, &max};
            ASSERT_EQ(qxPropSetVal(h, &a, plMax, QXPROP_SETVAL_VALUES, nullptr, 0, 1), 0);
            props_.push_back(h);
        }
        ComponentHandle derived = 0;
        ASSERT_EQ(qxPropListDerive(&derived, list_, "LoadCopy"), 0);
        lists_.insert(lists_.begin(), derived); // deleted before its base
    }
    void TearDown() override {
        qx::inspect::stop();
        ListFixture::TearDown();
    }

    ComponentHandle list_ = 0;
    std::vector<ComponentHandle> props_;
};

TEST_F(InspectConcurrency, EndpointBusyWhileApplicationWrites) {
    InspectClient watcher, idle;
    ASSERT_TRUE(watcher.connected() && idle.connected());
    ASSERT_TRUE(answerOk(watcher.ask(R"({"id":1,"op":"watch"})")));
    // Never reads again: its socket fills and the endpoint keeps queueing for it.
    ASSERT_TRUE(answerOk(idle.ask(R"({"id":1,"op":"watch"})")));

    std::atomic<bool> appDone{false};
    std::atomic<int> appFailures{0};
    std::vector<std::thread> app;
    for (int t = 0; t < 3; ++t) {
        app.emplace_back([&, t] {
            for (int i = 1; i <= 2000; ++i)
                if (setInt(props_[static_cast<size_t>(t * 2 + (i & 1))], i) != 0) ++appFailures;
        });
    }
    // Lists come and go while the endpoint walks the tree.
    app.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            ComponentHandle sub = 0, entry = QXPROP_POS_APPEND, p = QXPROP_POS_APPEND;
            if (qxPropListCreate(&sub, "Sub", 0, 3) != 0) { ++appFailures; continue; }
            qxPropListRegisterProp(sub, "X", vtInt, 1, 3, nullptr, &p);
            if (qxPropListRegisterList(list_, sub, &entry) != 0) ++appFailures;
            setInt(p, i);
            if (qxPropListRemoveComp(entry) != 0) ++appFailures;
        }
    });

    std::atomic<int> clientFailures{0};
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        InspectClient c;
        if (!c.connected()) { ++clientFailures; return; }
        const std::string p = std::to_string(props_[5]);
        for (int i = 0; !appDone; ++i) {
            const char* kinds[] = {R"({"id":1,"op":"tree"})",
                                   R"({"id":2,"op":"get","path":"Load/P1"})",
                                   R"({"id":3,"op":"dump","path":"Load"})",
                                   R"({"id":4,"op":"tree","path":"LoadCopy"})"};
            if (!answerOk(c.ask(kinds[i % 4]))) ++clientFailures;
            // A refused write: the code comes back, nothing else happens.
            const JsonValue a = c.ask(R"({"id":5,"op":"set","handle":)" + p + R"(,"value":2000000})");
            if (answerCode(a) != PROPHANDLING_PROP_VAL_TOO_LARGE) ++clientFailures;
        }
    });
    clients.emplace_back([&] {
        while (!appDone) {
            InspectClient c;
            if (!c.connected()) { ++clientFailures; return; }
            if (answerCode(c.ask("{not json")) != PROPHANDLING_INVALID_INPUT_PARAMETER) ++clientFailures;
        }
    });

    // Events arrive in order while everything runs.
    int64_t lastSeq = 0;
    bool ordered = true;
    std::thread reader([&] {
        while (std::optional<JsonValue> e = watcher.message(5000)) {
            const JsonValue* seq = e->find("seq");
            if (!seq) continue;
            if (seq->asInt().value_or(0) <= lastSeq) ordered = false;
            lastSeq = seq->asInt().value_or(0);
            const JsonValue* values = e->find("values");
            const JsonValue* name = e->find("name"); // tree events name no component
            if (name && name->text() == "P0" && values && values->items()[0].text() == "-1") return;
        }
    });
    for (std::thread& t : app) t.join();
    // The last change: once it is seen, everything before it was.
    ASSERT_EQ(setInt(props_[0], -1), 0);
    reader.join();
    appDone = true;
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(appFailures, 0);
    EXPECT_EQ(clientFailures, 0);
    EXPECT_TRUE(ordered);
    EXPECT_GT(lastSeq, 6000); // every change reached the watcher
}

} // namespace
