// The table of value types: every row's format and slot operations agree with each other, so
// that a new row cannot print what it cannot read, or store what it compares differently.
#include "property/ValueText.h"
#include "property/ValueTypes.h"
#include "qxPropHandling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qx;

uint64_t dbl(double d) {
    uint64_t s;
    std::memcpy(&s, &d, sizeof s);
    return s;
}
uint64_t txt(const char* t) { return reinterpret_cast<uintptr_t>(t); }
uint64_t i32(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Values of each kind in ascending order.
std::vector<uint64_t> ascending(SlotKind kind) {
    switch (kind) {
    case SlotKind::Int32:
        return {i32(std::numeric_limits<int32_t>::min()), i32(-1), 0, 7, i32(std::numeric_limits<int32_t>::max())};
    case SlotKind::Double:
        return {dbl(-HUGE_VAL), dbl(-1e300), dbl(-1.5), 0, dbl(0.125), dbl(123456.75), dbl(HUGE_VAL)};
    case SlotKind::Address:
        return {0, 0xABCDEF, 0xFFFFFFFF, uint64_t{1} << 32, uint64_t{1} << 63};
    case SlotKind::Text:
        return {txt(""), txt("A"), txt("a"), txt("a b"), txt("b")};
    case SlotKind::Int64:
        return {static_cast<uint64_t>(std::numeric_limits<int64_t>::min()), static_cast<uint64_t>(-9000000000ll),
                static_cast<uint64_t>(-1), 0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    case SlotKind::None:
        break;
    }
    return {};
}

TEST(ValueTypeTable, EveryDefaultFormatPrintsAValueThatReadsBack) {
    for (uint32_t code = 1; code < kValueTypeRowCount; ++code) {
        const ValueTypeRow& row = valueTypeRow(code);
        SCOPED_TRACE(row.name);
        const FormatArg arg = checkFormat(row.defaultFormat, code);
        ASSERT_NE(arg, FormatArg::Invalid);
        ASSERT_NE(arg, FormatArg::None); // a default that prints no value loses every value
        EXPECT_EQ(defaultFormatString(code), row.defaultFormat);
        const std::vector<uint64_t> values = ascending(row.slot);
        ASSERT_FALSE(values.empty());
        for (uint64_t v : values) {
            const std::string text = valToString(code, v);
            EXPECT_EQ(text, valToString(code, v, row.defaultFormat, arg)) << "the quick path differs";
            if (row.slot == SlotKind::Text) {
                EXPECT_EQ(text, reinterpret_cast<const char*>(v));
                continue;
            }
            uint64_t back = 0;
            ASSERT_TRUE(readOwnForm(text.c_str(), row.defaultFormat, code, back)) << text;
            if (row.slot == SlotKind::Double && std::fabs(slotAsDouble(v)) > 1e100 && std::isfinite(slotAsDouble(v)))
                continue; // "%f" keeps every digit; the point is the round trip of ordinary values
            // The default format of an address shows its low 32 bits.
            const uint64_t shown = row.slot == SlotKind::Address ? static_cast<uint32_t>(v) : v;
            EXPECT_TRUE(sameSlot(row.slot, back, shown)) << text;
            EXPECT_EQ(valToString(code, back), text);
        }
    }
    EXPECT_EQ(valToString(kValueTypeRowCount, 1), "");
    EXPECT_EQ(defaultFormatString(kValueTypeRowCount), "");
}

TEST(ValueTypeTable, CompareOrdersEveryKindAndAgreesWithTheStoreCompare) {
    for (uint32_t code = 1; code < kValueTypeRowCount; ++code) {
        const ValueTypeRow& row = valueTypeRow(code);
        SCOPED_TRACE(row.name);
        std::vector<uint64_t> values = ascending(row.slot);
        for (size_t i = 0; i < values.size(); ++i) {
            for (size_t j = 0; j < values.size(); ++j) {
                const int32_t c = compareSlots(row.slot, values[i], values[j]);
                EXPECT_EQ(c, i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
                // The single-value store skips a write that sameSlot calls equal: it must be
                // the compare's equality, or a change would go unnoticed.
                EXPECT_EQ(sameSlot(row.slot, values[i], values[j]), c == 0) << i << " " << j;
                if (row.numeric) {
                    EXPECT_EQ(slotToDouble(row.slot, values[i]) < slotToDouble(row.slot, values[j]), i < j);
                }
            }
            EXPECT_EQ(normaliseSlot(row.slot, values[i]), values[i]) << "the samples are stored forms";
        }
    }
    // An Int32 slot's high bytes are no part of its value.
    const uint64_t minusOneLow = 0xFFFFFFFFull, minusOne = i32(-1);
    EXPECT_EQ(compareSlots(SlotKind::Int32, minusOneLow, minusOne), 0);
    EXPECT_TRUE(sameSlot(SlotKind::Int32, minusOneLow, minusOne));
    EXPECT_EQ(normaliseSlot(SlotKind::Int32, minusOneLow), minusOne);
    EXPECT_EQ(slotToDouble(SlotKind::Int32, minusOneLow), -1.0);
    // A NaN equals nothing, itself included, so that writing one always stores and notifies.
    const uint64_t nan = dbl(std::nan(""));
    EXPECT_FALSE(sameSlot(SlotKind::Double, nan, nan));
    EXPECT_NE(compareSlots(SlotKind::Double, nan, nan), 0);
    EXPECT_EQ(compareSlots(SlotKind::None, 1, 1), kInvalidTypeCompare);
}

} // namespace
