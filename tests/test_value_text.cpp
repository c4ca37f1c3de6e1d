// Printing values with formats, checking formats from outside, scanning texts, step rounding.
#include "property/Rounding.h"
#include "property/ValueText.h"
#include "qxPropHandling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qx;

uint64_t dbl(double d) {
    uint64_t s;
    std::memcpy(&s, &d, sizeof s);
    return s;
}
double asDouble(uint64_t s) {
    double d;
    std::memcpy(&d, &s, sizeof d);
    return d;
}

std::string show(uint32_t type, uint64_t slot, const char* format) {
    return valToString(type, slot, format, format ? checkFormat(format, type) : FormatArg::Invalid);
}

TEST(ValToString, DefaultAndCallerFormats) {
    struct Case {
        uint32_t type;
        uint64_t slot;
        const char* format;
        const char* text;
    } cases[] = {
        {1, static_cast<uint64_t>(-5), nullptr, "-5"},
        {1, 0xFFFFFFFBull, nullptr, "-5"}, // only the low 4 bytes count
        {1, static_cast<uint64_t>(-5), "0x%x", "0xfffffffb"},
        {1, 7, "%05d units", "00007 units"},
        {1, 7, "100%% = %d", "100% = 7"},
        {1, static_cast<uint64_t>(-1), "%lld", "-1"},
        {2, dbl(1.5), nullptr, "1.500000"},
        {2, dbl(1.5), "%.2f", "1.50"},
        {2, dbl(1.5), "%Lg", "1.5"},
        {3, 0x123456789abcull, nullptr, "0x56789abc"}, // the default shows the low 32 bits
        {3, 0x123456789abcull, "%llx", "123456789abc"},
        {4, reinterpret_cast<uintptr_t>("text"), nullptr, "text"},
        {4, reinterpret_cast<uintptr_t>("text"), "[%-6s]", "[text  ]"},
        {5, static_cast<uint64_t>(-9000000000ll), nullptr, "-9000000000"},
        {5, 255, "%llX", "FF"},
        {1, 3, "", ""},
        {1, 3, "no conversion", "no conversion"},
        {1, 0, "<%c>", "<>"}, // a zero byte never enters a text
        {1, 65, "%c", "A"},
        {6, 3, nullptr, ""}, // unknown value types print nothing
    };
    for (const Case& c : cases) EXPECT_EQ(show(c.type, c.slot, c.format), c.text) << c.format;
}

TEST(ValToString, GrowsForLongTexts) {
    std::string long1000(1000, 'x');
    EXPECT_EQ(show(4, reinterpret_cast<uintptr_t>(long1000.c_str()), nullptr), long1000);
    EXPECT_EQ(show(1, 1, "%4000d").size(), 4000u);
}

TEST(CheckFormat, RefusesWhatCouldReadArgumentsThatWereNotPassed) {
    struct Case {
        const char* format;
        uint32_t type;
        bool ok;
    } cases[] = {
        {"%d", 1, true},      {"%i", 5, true},     {"%lld", 1, true},   {"%hx", 1, true},
        {"%+08.3d", 1, true}, {"%c", 1, true},     {"%f", 2, true},     {"%lf", 2, true},
        {"%e", 2, true},      {"%s", 4, true},     {"%p", 3, true},     {"%%", 1, true},
        {"", 2, true},        {"%d%%", 1, true},
        {"%n", 1, false},     {"%d%d", 1, false},  {"%s", 1, false},    {"%d", 2, false},
        {"%f", 1, false},     {"%d", 4, false},    {"%*d", 1, false},   {"%.*f", 2, false},
        {"%1$d", 1, false},   {"%", 1, false},     {"%ls", 4, false},   {"%m", 1, false},
        {"%p", 1, false},     {"%99999d", 1, false}, {"%.99999f", 2, false}, {"%hf", 2, false},
        {"%Ld", 1, false},    {"%lc", 1, false},   {"%d", 7, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkFormat(c.format, c.type) != FormatArg::Invalid, c.ok)
            << "'" << c.format << "' for type " << c.type;
    EXPECT_EQ(checkFormat(nullptr, 1), FormatArg::Invalid);
}

std::vector<int64_t> scan(uint32_t type, bool hex, const char* text) {
    std::vector<uint64_t> slots;
    parseVals(text, type, hex, slots);
    std::vector<int64_t> out;
    for (uint64_t s : slots) out.push_back(type == 2 ? static_cast<int64_t>(asDouble(s) * 1000) : static_cast<int64_t>(s));
    return out;
}

TEST(ParseVals, ScansNumbersByTheAlphabetsOfEachType) {
    using V = std::vector<int64_t>;
    struct Case {
        uint32_t type;
        int hex; // -1: both modes
        const char* text;
        V values; // doubles in thousandths
    } cases[] = {
        {1, -1, "0x10 7", {16, 7}},
        {1, 0, "010", {8}},
        {1, 0, "ff", {}},
        {1, 0, "1f", {1}},
        {1, 1, "010", {8}}, // hexadecimal mode plays no part for types 1 and 3
        {1, 1, "ff 1f", {1}},
        {3, 1, "10", {10}},
        {3, -1, "0x123456789", {0x23456789}}, // 32 bits kept
        {1, -1, "5 - 3", {5, 3}},
        {1, -1, "-7;8,9", {-7, 8, 9}},
        {1, 0, "4294967295", {-1}},  // 32 bits kept, sign-extended
        {3, -1, "0xffffffff", {0xffffffffll}}, // zero-extended
        {5, 1, "ff", {255}},
        {5, 0, "ff", {0}},
        {5, 0, "ab12", {12}},
        {5, -1, "0x1F", {31}},
        {5, 0, "-10", {-10}},
        {5, 1, "-10", {-16}}, // the conversion reads the digits in the property's base
        {5, -1, "5 - 3", {5, 0, 3}},
        {5, 0, "18446744073709551617", {1}}, // wraps modulo 2^64
        {2, -1, "1,5", {1000}},
        // An exponent right after a mantissa belongs to the number.
        {2, -1, "2e-3", {2}},
        {2, -1, "2.5E+3 1.e2", {2500000, 100000}},
        {2, -1, "3e-3 4", {3, 4000}},
        {2, -1, "1e", {1000}},
        {2, -1, "1e-", {1000, 0}},
        {2, -1, "5 e-3", {5000, -3000}},
        {2, -1, "1E", {1000}},
        {2, -1, ".5", {5000}},
        {2, -1, "1e5", {100000000}},
        {2, -1, "-", {0}},
        {2, -1, "1.25 -2.5", {1250, -2500}},
        {4, -1, "12", {}},
        {1, -1, "", {}},
    };
    for (const Case& c : cases) {
        for (int hex : {0, 1}) {
            if (c.hex != -1 && c.hex != hex) continue;
            EXPECT_EQ(scan(c.type, hex, c.text), c.values)
                << "type " << c.type << " hex " << hex << " '" << c.text << "'";
        }
    }
}

TEST(ReadOwnForm, ReadsExactlyWhatTheFormatPrints) {
    struct Case {
        uint32_t type;
        const char* format;
        const char* text;
        bool read;
        uint64_t slot;
    } cases[] = {
        {1, "%x", "ff", true, 255},
        {1, "%x", "fffffffb", true, static_cast<uint64_t>(-5)},
        {1, "%#X", "0XFF", true, 255},
        {1, "%o", "20", true, 16},
        {1, "%05d", "00010", true, 10},    // leading zeros of the format are decimal
        {1, "%d", "010", false, 0},        // %d never prints them: scanned, read as octal
        {1, "%d", "0", true, 0},
        {1, "%d", "1 2", false, 0},
        {1, "%d dB", "-5 dB", true, static_cast<uint64_t>(-5)},
        {1, "%d dB", "-5", false, 0},      // the literal text must be there
        {1, "%d dB", "5 dBm", false, 0},
        {1, "%d%%", "50%", true, 50},
        {1, "[%-6d]", "[-5    ]", true, static_cast<uint64_t>(-5)},
        {1, "%c", "A", true, 65},
        {1, "%3c", "  A", true, 65},
        {1, "%3c", "  ", true, 0},         // the zero byte is not printed
        {1, "%c", "AB", false, 0},
        {1, "%.0d", "", true, 0},
        {1, "%d", "", false, 0},
        {1, "%u", "4294967291", true, static_cast<uint64_t>(-5)},
        {1, "%x", "fg", false, 0},
        {1, "no conversion", "no conversion", false, 0},
        {3, "%p", "(nil)", true, 0},
        {3, "%p", "0x7fff12345678", true, 0x7fff12345678},
        {3, "%x", "123456789", true, 0x23456789}, // the conversion's 32 bits
        {3, "%llx", "123456789", true, 0x123456789},
        {5, "%lld px", "100 px", true, 100},
        {5, "%llx", "ffffffffffffffff", true, static_cast<uint64_t>(-1)},
        {5, "%llo", "1777777777777777777777", true, static_cast<uint64_t>(-1)},
        {5, "%lld", "-9223372036854775808", true, uint64_t{1} << 63},
        {2, "%e", "1.234000e-03", true, dbl(1.234e-3)},
        {2, "%E", "-2.500000E+10", true, dbl(-2.5e10)},
        {2, "%.2f Hz", "1.50 Hz", true, dbl(1.5)},
        {2, "%f", "-inf", true, dbl(-HUGE_VAL)},
        {2, "%a", "0x1.8p+0", true, dbl(1.5)},
        {2, "%f", "0x10", false, 0},       // a hexadecimal double is not what %f prints
        {2, "%f", "1.5 2.5", false, 0},
        {2, "%g", "", false, 0},
        {2, "%f", ".5", false, 0},         // printf never starts with the point: scanned as 5
        {2, "%f", "1.", true, dbl(1.0)},   // "%#.0f"
        {2, "%e", "1e5", true, dbl(1e5)},
        {2, "%e", "1e", false, 0},
        {2, "%f", "NaN", true, 0x7FF8000000000000ull},
        {2, "%f", "infinity", false, 0},
        {2, "%a", "1.8p+0", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t slot = 0xA5;
        EXPECT_EQ(readOwnForm(c.text, c.format, c.type, slot), c.read) << c.format << " '" << c.text << "'";
        if (c.read) {
            EXPECT_EQ(slot, c.type == 1 ? normaliseInt32Slot(c.slot) : c.slot) << c.format << " '" << c.text << "'";
        }
    }
}

// A string format's text reads as the value printed into it; read is null where the text is
// not in the format's form.
TEST(ReadOwnForm, StringFormatsReadAsTheTextPrintedIntoThem) {
    struct Case {
        const char* format;
        const char* text;
        const char* read;
    } cases[] = {
        {"%s", "[q]", "[q]"},
        {"[%s]", "[q]", "q"},
        {"[%s]", "[[q]]", "[q]"},       // the outer form only, once
        {"[%s]", "[]", ""},
        {"[%s]", "q", nullptr},
        {"[%s]", "[q", nullptr},
        {"[%s]", "[", nullptr},          // prefix and suffix do not share a character
        {"%s%%", "50%", "50"},
        {"%% %s %%", "% a b %", "a b"},
        {"no conversion", "no conversion", nullptr},
        {"%5s|", "   ab|", "ab"},
        {"%5s|", "abcdefg|", "abcdefg"}, // wider than the width: no padding
        {"%5s|", "ab|", nullptr},        // printf fills the width
        {"%5s|", "     |", ""},
        {"<%-5s>", "<ab   >", "ab"},
        {"<%-5s>", "<  ab >", "  ab"},   // only the padding side loses blanks
        {"%.3s!", "ab!", "ab"},
        {"%.3s!", "abc!", "abc"},        // maybe cut from a longer value: kept as it is
        {"%.3s!", "abcd!", nullptr},
        {"%8.3s", "     abc", "abc"},
        {"%8.3s", "    abcd", nullptr},
        {"%+ #s", "x", "x"},             // flags without effect on strings
    };
    for (const Case& c : cases) {
        std::string_view value = "untouched";
        ASSERT_NE(checkFormat(c.format, vtString), FormatArg::Invalid) << c.format;
        EXPECT_EQ(readOwnString(c.text, c.format, value), c.read != nullptr) << c.format << " '" << c.text << "'";
        if (c.read) {
            EXPECT_EQ(value, c.read) << c.format << " '" << c.text << "'";
        }
    }
    // Whatever the C library pads "%05s" with, its own text reads back.
    const std::string padded = show(4, reinterpret_cast<uintptr_t>("ab"), "[%05s]");
    std::string_view value;
    ASSERT_TRUE(readOwnString(padded.c_str(), "[%05s]", value)) << padded;
    EXPECT_EQ(value, "ab");
}

// Every text a format prints reads back, and prints again as the same text.
TEST(ReadOwnForm, EveryPrintedTextReadsBack) {
    struct Case {
        uint32_t type;
        const char* format;
    } formats[] = {{1, "%d"}, {1, "%x"}, {1, "%#o"}, {1, "%+08d"}, {1, "%-5X|"}, {1, "%hd"},
                   {5, "%lld"}, {5, "%llx px"}, {5, "%#llo"}, {5, "%llu"}, {3, "%p"}, {3, "0x%x"},
                   {2, "%e"}, {2, "%.3g"}, {2, "%10.4f"}, {2, "%a"}, {2, "%G dB"}};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (const Case& f : formats) {
        for (int i = 0; i < 2000; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const uint64_t v = i % 3 == 0 ? state % 1000 : state;
            // Subnormal doubles are too coarse for short formats to print stably.
            if (f.type == 2 && std::fpclassify(asDouble(v)) == FP_SUBNORMAL) continue;
            const std::string text = show(f.type, v, f.format);
            uint64_t slot = 0;
            ASSERT_TRUE(readOwnForm(text.c_str(), f.format, f.type, slot)) << f.format << " '" << text << "'";
            ASSERT_EQ(show(f.type, slot, f.format), text) << f.format;
        }
    }
}

TEST(ParseVals, IgnoresTheCallersLocale) {
    const char* old = setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale here";
    EXPECT_EQ(scan(2, false, "1.25"), std::vector<int64_t>{1250});
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(RoundToStep, IntegersRelativeToTheMinimum) {
    struct Case {
        int32_t v, expect;
        bool offGrid;
    } cases[] = {{4, 6, true}, {8, 9, true}, {10, 10, true}, {11, 9, true}, {13, 12, true},
                 {9, 9, false}, {1, 3, true}, {0, 0, false}};
    for (const Case& c : cases) {
        const auto r = roundToStep(c.v, 3, std::optional<int32_t>(0), std::optional<int32_t>(10));
        EXPECT_EQ(r.value, c.expect) << c.v;
        EXPECT_EQ(r.offGrid, c.offGrid) << c.v;
    }
    // Without a minimum the grid is absolute; half a step (integer division) rounds up.
    EXPECT_EQ(roundToStep(int32_t{6}, 5, std::nullopt, std::nullopt).value, 5);
    EXPECT_EQ(roundToStep(int32_t{7}, 5, std::nullopt, std::nullopt).value, 10);
    EXPECT_EQ(roundToStep(int32_t{-6}, 5, std::nullopt, std::nullopt).value, -5);
    // A minimum off the grid: the grid starts at the minimum.
    EXPECT_EQ(roundToStep(int32_t{5}, 3, std::optional<int32_t>(1), std::nullopt).value, 7);
    EXPECT_EQ(roundToStep(int32_t{2}, 3, std::optional<int32_t>(1), std::nullopt).value, 4);
}

TEST(RoundToStep, NeverOverflowsAtTheEndsOfTheRange) {
    using L32 = std::numeric_limits<int32_t>;
    using L64 = std::numeric_limits<int64_t>;
    const int32_t v32[] = {L32::min(), L32::min() + 1, -1, 0, 1, L32::max() - 1, L32::max()};
    const int32_t s32[] = {1, 2, 3, 7, -3, L32::max(), L32::min(), -1};
    for (int32_t v : v32)
        for (int32_t s : s32)
            for (auto m : {std::optional<int32_t>(), std::optional<int32_t>(L32::min()), std::optional<int32_t>(L32::max()), std::optional<int32_t>(5)})
                for (auto M : {std::optional<int32_t>(), std::optional<int32_t>(L32::max()), std::optional<int32_t>(L32::min())})
                    (void)roundToStep(v, s, m, M); // the sanitizer build checks every step
    const int64_t v64[] = {L64::min(), L64::min() + 1, -1, 0, 1, L64::max() - 1, L64::max()};
    const int64_t s64[] = {1, 3, -3, L64::max(), L64::min(), -1};
    for (int64_t v : v64)
        for (int64_t s : s64)
            for (auto m : {std::optional<int64_t>(), std::optional<int64_t>(L64::min()), std::optional<int64_t>(L64::max())})
                for (auto M : {std::optional<int64_t>(), std::optional<int64_t>(L64::max())})
                    (void)roundToStep(v, s, m, M);
    // Results beyond the type are clipped into it.
    EXPECT_EQ(roundToStep(L32::max(), 1000, std::nullopt, std::nullopt).value, L32::max());
    EXPECT_EQ(roundToStep(L64::max(), int64_t{1000}, std::nullopt, std::nullopt).value, L64::max());
}

TEST(RoundToStep, Doubles) {
    const std::optional<double> m(0.0), M(10.0);
    EXPECT_DOUBLE_EQ(roundToStep(4.0, 3.0, m, M).value, 3.0);
    EXPECT_DOUBLE_EQ(roundToStep(8.0, 3.0, m, M).value, 10.0);
    EXPECT_DOUBLE_EQ(roundToStep(11.0, 3.0, m, M).value, 9.0);
    EXPECT_FALSE(roundToStep(7.5, 0.5, std::nullopt, std::nullopt).offGrid);
    EXPECT_DOUBLE_EQ(roundToStep(7.5, 2.0, std::nullopt, std::nullopt).value, 8.0);
    EXPECT_TRUE(std::isnan(roundToStep(std::nan(""), 2.0, m, M).value));
}

} // namespace

namespace {

// The default formats print without printf; the digits must be printf's exactly.
TEST(ValToString, DefaultFormatsMatchPrintf) {
    std::vector<double> doubles = {0.0, -0.0, 1.5, -1.5, 0.0000005, 0.0000015, 0.0000025, 1e-7,
                                   123456789.123456789, 1e15, 1e22, 1.7976931348623157e308,
                                   -4.9e-324, 2.5, 0.125, 1.0 / 3.0};
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        std::memcpy(&d, &state, sizeof d);
        if (std::isfinite(d)) doubles.push_back(d);
        doubles.push_back(static_cast<double>(static_cast<int64_t>(state % 2000000)) / 1024.0);
    }
    char buf[512];
    for (double d : doubles) {
        std::snprintf(buf, sizeof buf, "%f", d);
        uint64_t slot;
        std::memcpy(&slot, &d, sizeof slot);
        ASSERT_EQ(qx::valToString(vtDouble, slot), buf) << d;
    }
    for (int64_t v : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        EXPECT_EQ(qx::valToString(vtInt64, static_cast<uint64_t>(v)), buf);
    }
    for (int32_t v : {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        std::snprintf(buf, sizeof buf, "%d", v);
        EXPECT_EQ(qx::valToString(vtInt, static_cast<uint64_t>(static_cast<int64_t>(v))), buf);
    }
    for (double d : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        std::snprintf(buf, sizeof buf, "%f", d);
        uint64_t slot;
        std::memcpy(&slot, &d, sizeof slot);
        EXPECT_EQ(qx::valToString(vtDouble, slot), buf);
    }
    // Pointer slots print their low 32 bits.
    for (uint64_t v : {uint64_t{0}, uint64_t{0xABCDEF}, uint64_t{0xFFFFFFFF}, uint64_t{0x123456789ABCDEF0}}) {
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
        EXPECT_EQ(qx::valToString(vtPtr, v), buf);
    }
    for (const char* text : {"", "plain", "100% sure", "%d"})
        EXPECT_EQ(qx::valToString(vtString, reinterpret_cast<uintptr_t>(text)), text);
    EXPECT_EQ(qx::valToString(vtString, 0), "");
}

} // namespace
