// Binary data carried by string properties in Base64 form.
#include "TestSupport.h"

#include "core/Exceptions.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

class Binary : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        list_ = create("Blobs", 0, 3);
    }
    ComponentHandle add(const char* name, int flags = 3 | cfContainsBinaryData, size_t count = 1) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list_, name, vtString, count, flags, nullptr, &h), 0);
        return h;
    }
    static std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
        return b;
    }
    static int write(ComponentHandle h, const std::vector<uint8_t>& data, int index = 0, int64_t force = 0) {
        uint64_t block = reinterpret_cast<uintptr_t>(data.data());
        ValArray a{vtString, 0, 1, &block};
        TypedValue size{};
        size.type = ptUInt;
        size.value.u = static_cast<uint32_t>(data.size());
        return qxPropSetVal(h, &a, index, QXPROP_SETVAL_BINARY, &size, 1, force);
    }
    static std::string text(ComponentHandle h, int index = 0) {
        char buf[4096];
        size_t size = sizeof buf;
        EXPECT_EQ(qxPropGetValAsStringEx(h, nullptr, buf, &size, index), 0);
        return buf;
    }
    static std::vector<uint8_t> read(ComponentHandle h, size_t capacity, int index = 0, int* rc = nullptr) {
        std::vector<uint8_t> out(capacity, 0xEE);
        const int r = qxPropGetValAsBinaryData(h, out.data(), capacity, index);
        if (rc) *rc = r;
        return out;
    }
    static qx::CProperty& prop(ComponentHandle h) {
        auto& m = qx::listManager();
        return static_cast<qx::CProperty&>(*m.getComponent(m.getList(h), static_cast<uint16_t>(h)));
    }
    ComponentHandle list_ = 0;
};

TEST_F(Binary, TextFormFollowsTheLineLayout) {
    const ComponentHandle h = add("B");
    ASSERT_EQ(write(h, bytes(3)), 0);
    EXPECT_EQ(text(h).size(), 4u);
    ASSERT_EQ(write(h, bytes(57)), 0);
    const std::string t57 = text(h);
    EXPECT_EQ(t57.size(), 78u);
    EXPECT_EQ(t57.substr(76), "\r\n");
    ASSERT_EQ(write(h, bytes(58)), 0);
    const std::string t58 = text(h);
    EXPECT_EQ(t58.size(), 82u);
    EXPECT_EQ(t58.substr(80), "==");
}

TEST_F(Binary, BytesRoundTripThroughTextAndBack) {
    const ComponentHandle h = add("B");
    const auto data = bytes(100);
    ASSERT_EQ(write(h, data), 0);
    int rc = 0;
    auto out = read(h, 100, 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, data);
    // A text written directly reads back as bytes.
    const ComponentHandle t = add("T");
    const char* five = "AQIDBAU="; // 1 2 3 4 5
    uint64_t slot = reinterpret_cast<uintptr_t>(five);
    ValArray a{vtString, 0, 1, &slot};
    ASSERT_EQ(qxPropSetVal(t, &a, 0, 1, nullptr, 0, 0), 0);
    out = read(t, 8, 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(out[5], 0xEE); // nothing beyond the data
}

TEST_F(Binary, ReadsReportTooSmallBuffersAndMissingData) {
    LogCapture log;
    const ComponentHandle h = add("B");
    ASSERT_EQ(write(h, bytes(10)), 0);
    int rc = 0;
    const auto out = read(h, 9, 0, &rc);
    EXPECT_EQ(rc, PROPHANDLING_INPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, std::vector<uint8_t>(9, 0xEE)); // untouched
    const ComponentHandle empty = add("E");
    read(empty, 16, 0, &rc);
    EXPECT_EQ(rc, PROPHANDLING_SIZE_MISMATCH);
    EXPECT_NE(log.text().find("Value 0 of property 'E' does not seem to contain binary data. The "
                              "value buffer is too small. Have 0 bytes, need at least 4 bytes."),
              std::string::npos) << log.text();
    EXPECT_EQ(qxPropGetValAsBinaryData(h, nullptr, 10, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    read(h, 16, 1, &rc);
    EXPECT_EQ(rc, PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    read(h, 16, -5, &rc);
    EXPECT_EQ(rc, PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    ComponentHandle i = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(list_, "I", vtInt, 1, 3, nullptr, &i), 0);
    read(i, 16, 0, &rc);
    EXPECT_EQ(rc, PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    EXPECT_EQ(write(i, bytes(4)), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
}

TEST_F(Binary, WritesGrowAndCheckTheirArguments) {
    const ComponentHandle h = add("B");
    ASSERT_EQ(write(h, bytes(5), 3), 0);
    EXPECT_EQ(text(h, 1), "");
    EXPECT_EQ(text(h, 2), "");
    EXPECT_EQ(text(h, 3), "AQgPFh0=");
    uint64_t block = 0;
    ValArray nullBlock{vtString, 0, 1, &block};
    TypedValue size{};
    EXPECT_EQ(qxPropSetVal(h, &nullBlock, 0, 2, &size, 1, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    const auto data = bytes(4);
    block = reinterpret_cast<uintptr_t>(data.data());
    ValArray one{vtString, 0, 1, &block};
    EXPECT_EQ(qxPropSetVal(h, &one, 0, 2, nullptr, 1, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropSetVal(h, &one, 0, 2, &size, 2, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(qxPropSetVal(h, &one, -1, 2, &size, 1, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    ValArray ints{vtInt, 0, 1, &block};
    EXPECT_EQ(qxPropSetVal(h, &ints, 0, 2, &size, 1, 0), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    const ComponentHandle fixed = add("F", 3 | cfContainsBinaryData | cfFixedSize);
    EXPECT_EQ(write(fixed, bytes(4), 2), PROPHANDLING_NO_MODIFY_SIZE_RIGHTS);
    EXPECT_EQ(text(fixed), ""); // nothing cached or stored
}

TEST_F(Binary, EqualBytesDoNotNotifyTwice) {
    const ComponentHandle h = add("B");
    ASSERT_EQ(write(h, bytes(8)), 0);
    const uint32_t once = prop(h).changeCounter();
    ASSERT_EQ(write(h, bytes(8)), 0);
    EXPECT_EQ(prop(h).changeCounter(), once);
    ASSERT_EQ(write(h, bytes(9)), 0);
    EXPECT_GT(prop(h).changeCounter(), once);
}

// Binary data written and not yet read back as text lives only in the binary cache; every kind
// of copy must carry it.
TEST_F(Binary, CopiesKeepBinaryDataNotYetReadAsText) {
    enum Copy { DerivedWrite, Clone, AlwaysClone, Update };
    const auto data = bytes(10);
    auto in = [](ComponentHandle list, ComponentHandle entry) { return (list & 0xFFFF0000u) | (entry & 0xFFFFu); };
    for (Copy kind : {DerivedWrite, Clone, AlwaysClone, Update}) {
        for (int flags : {3 | cfContainsBinaryData, 3}) {
            SCOPED_TRACE(testing::Message() << "copy " << kind << " flags 0x" << std::hex << flags);
            const ComponentHandle base = create("Base");
            ComponentHandle h = 0xFFFF;
            ASSERT_EQ(qxPropListRegisterProp(base, "B", vtString, 2,
                                             flags | (kind == AlwaysClone ? cfAlwaysForceClone : 0),
                                             nullptr, &h), 0);
            ASSERT_EQ(write(h, data, 0), 0);
            std::vector<ComponentHandle> readers;
            ComponentHandle d = 0, dd = 0, c = 0;
            switch (kind) {
            case DerivedWrite:
            case AlwaysClone: {
                ASSERT_EQ(qxPropListDerive(&d, base, "D"), 0);
                ASSERT_EQ(qxPropListDerive(&dd, d, "DD"), 0);
                const char* x = "x";
                uint64_t slot = reinterpret_cast<uintptr_t>(x);
                ValArray t{vtString, 0, 1, &slot};
                if (kind == DerivedWrite) {
                    ASSERT_EQ(qxPropSetVal(in(d, h), &t, 1, 1, nullptr, 0, 0), 0);
                }
                readers = {in(d, h), in(dd, h)};
                break;
            }
            case Clone:
                ASSERT_EQ(qxPropListClone(&c, base, "C"), 0);
                readers = {in(c, h)};
                break;
            case Update: {
                const ComponentHandle target = create("Target");
                ComponentHandle th = 0xFFFF;
                ASSERT_EQ(qxPropListRegisterProp(target, "B", vtString, 2, flags, nullptr, &th), 0);
                ASSERT_EQ(write(th, bytes(5), 0), 0); // its own newer bytes give way to the source's
                unsigned long long equal = 0;
                ASSERT_EQ(qxPropListUpdateWithList(target, base, &equal), 0);
                readers = {th};
                break;
            }
            }
            for (ComponentHandle r : readers) {
                int rc = 0;
                EXPECT_EQ(read(r, data.size(), 0, &rc), data) << std::hex << r;
                EXPECT_EQ(rc, 0);
            }
            if (c) {
                EXPECT_EQ(qxPropListDelete(c), 0);
            }
        }
    }
}

TEST_F(Binary, SizeLimitRefusesAndShortens) {
    LogCapture log(0x80000004u);
    const ComponentHandle h = add("B", 3 | cfContainsBinaryData, 2);
    ASSERT_EQ(write(h, bytes(10), 0), 0);
    ASSERT_EQ(write(h, bytes(3), 1), 0);
    uint64_t limit = 6;
    ValArray l{vtString, 0, 1, &limit};
    ASSERT_EQ(qxPropSetVal(h, &l, plMaxBinaryBufferSize, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(write(h, bytes(7), 1), PROPHANDLING_PROP_VAL_TOO_LARGE);
    int rc = 0;
    EXPECT_EQ(read(h, 3, 1, &rc), bytes(3)); // the refused write stored nothing
    EXPECT_EQ(rc, 0);

    // Lowering the limit shortens longer values, once each, with a warning.
    log.clear();
    prop(h).setBinarySizeMax(4, qx::kWriteNormal);
    const auto ten = bytes(10);
    EXPECT_EQ(read(h, 4, 0, &rc), std::vector<uint8_t>(ten.begin(), ten.begin() + 4));
    EXPECT_EQ(read(h, 3, 1, &rc), bytes(3));
    EXPECT_EQ(log.text(), "qx::CPropertyS::setBinarySizeMax(B): WARNING!!! Reducing binary value 0 "
                          "from 10 to 4 as a new size limit has been defined.\n");
    const ComponentHandle plain = add("Plain", 3);
    EXPECT_THROW(prop(plain).setBinarySizeMax(4, qx::kWriteNormal), qx::EUnsupportedOperation);
}

} // namespace
