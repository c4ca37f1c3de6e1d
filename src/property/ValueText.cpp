#include "property/ValueText.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/Platform.h"

namespace qx {

namespace {

enum class Length { None, Short, Long, LongDouble };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A width or precision above this would make one value print as megabytes of blanks.
constexpr long kMaxFieldWidth = 4096;

bool skipNumber(const char*& p) {
    long n = 0;
    while (isDigit(*p)) {
        n = n * 10 + (*p - '0');
        if (n > kMaxFieldWidth) return false;
        ++p;
    }
    return true;
}

FormatArg argFor(char conv, Length len, uint32_t valueType) {
    const SlotKind kind = slotKind(valueType);
    const bool integerType = integerSlots(kind);
    switch (conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        if (!integerType || len == Length::LongDouble) return FormatArg::Invalid;
        return len == Length::Long ? FormatArg::LongLong : FormatArg::Int;
    case 'c':
        return integerType && len == Length::None ? FormatArg::Int : FormatArg::Invalid;
    case 'p':
        return kind == SlotKind::Address && len == Length::None ? FormatArg::Pointer : FormatArg::Invalid;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (kind != SlotKind::Double || len == Length::Short) return FormatArg::Invalid;
        return len == Length::LongDouble ? FormatArg::LongDouble : FormatArg::Double;
    case 's':
        return kind == SlotKind::Text && len == Length::None ? FormatArg::String : FormatArg::Invalid;
    default:
        return FormatArg::Invalid; // n, m, C, S, and anything unknown
    }
}

// Prints in the C locale for the time of the call, and puts the caller's locale back.
using CLocaleScope = platform::CNumericLocale;

template <class Arg>
void appendPrintf(std::string& out, const char* format, Arg arg) {
    // Texts are read back in the C locale ('.', no grouping): they are written in it too.
    const CLocaleScope c;
    const size_t at = out.size();
    char small[64];
    int n = std::snprintf(small, sizeof small, format, arg);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        out.resize(at + static_cast<size_t>(n) + 1);
        std::snprintf(&out[at], static_cast<size_t>(n) + 1, format, arg);
        out.resize(at + static_cast<size_t>(n));
    }
    // "%c" of 0 prints a zero byte: a text (and a setting file) must never hold one.
    if (std::memchr(out.data() + at, '\0', out.size() - at))
        out.erase(std::remove(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\0'), out.end());
}

// A 64-bit value printed through "%ld": where long is narrower (Win64) the 'l' becomes "ll".
std::string withLongLong(const char* format) {
    std::string f(format);
    if constexpr (sizeof(long) < sizeof(long long)) {
        for (size_t i = 0; i + 1 < f.size(); ++i) {
            if (f[i] != '%') continue;
            if (f[i + 1] == '%') {
                ++i;
                continue;
            }
            size_t q = i + 1;
            while (q < f.size() && std::strchr("-+ #0'", f[q])) ++q;
            while (q < f.size() && ((f[q] >= '0' && f[q] <= '9') || f[q] == '.')) ++q;
            if (q + 1 < f.size() && f[q] == 'l' && f[q + 1] != 'l') f.insert(q, 1, 'l');
            break;
        }
    }
    return f;
}

void appendLiteral(std::string& out, const char* format) {
    for (const char* p = format; *p; ++p) {
        out += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
    }
}

const char* kStartInteger = "0123456789abcdefABCDEF-";
const char* kContinueInteger = "0123456789abcdefABCDEFx";
const char* kStartDouble = "0123456789-";
const char* kContinueDouble = "0123456789,.e";

bool inSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

} // namespace

FormatArg checkFormat(const char* format, uint32_t valueType) {
    if (!format) return FormatArg::Invalid;
    FormatArg result = FormatArg::None;
    bool seen = false;
    for (const char* p = format; *p;) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (seen) return FormatArg::Invalid;
        seen = true;
        while (*p && std::strchr("-+ #0'", *p)) ++p;
        if (!skipNumber(p) || *p == '$' || *p == '*') return FormatArg::Invalid;
        if (*p == '.') {
            ++p;
            if (*p == '*' || !skipNumber(p)) return FormatArg::Invalid;
        }
        Length len = Length::None;
        if (*p == 'h') {
            len = Length::Short;
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            len = Length::Long;
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
            len = Length::Long;
            ++p;
        } else if (*p == 'L') {
            len = Length::LongDouble;
            ++p;
        }
        // "%ld" etc. on doubles: 'l' has no effect there, so only keep it out of strings.
        if (!*p) return FormatArg::Invalid;
        result = argFor(*p++, len == Length::Long && slotKind(valueType) == SlotKind::Double ? Length::None : len,
                        valueType);
        if (result == FormatArg::Invalid) return result;
    }
    return result;
}

// Never destroyed: properties may outlive the static destructors of the program.
const std::array<const std::string*, kValueTypeRowCount> kDefaultFormatTexts = [] {
    std::array<const std::string*, kValueTypeRowCount> texts{};
    for (uint32_t i = 0; i < kValueTypeRowCount; ++i) texts[i] = new std::string(kValueTypeRows[i].defaultFormat);
    return texts;
}();

namespace {

// The default formats, printed without printf: to_chars gives the same digits (exact rounding
// for "%f"), several times faster. Non-finite doubles go to printf.
bool appendDefault(std::string& out, uint32_t valueType, uint64_t slot, const char* format) {
    char buf[400]; // the longest "%f" of a finite double has 309 digits before the point
    std::to_chars_result r;
    // Each kind's own conversion only: a row of the same kind may have another default format.
    auto is = [format](const char* f) { return std::strcmp(format, f) == 0; };
    switch (slotKind(valueType)) {
    case SlotKind::Int32:
        if (!is("%d")) return false;
        r = std::to_chars(buf, buf + sizeof buf, low32(slot));
        break;
    case SlotKind::Int64:
        if (!is("%lld")) return false;
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(slot));
        break;
    case SlotKind::Double: {
        const double d = slotAsDouble(slot);
        if (!is("%f") || !std::isfinite(d)) return false;
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
        break;
    }
    case SlotKind::Text: {
        if (!is("%s")) return false;
        const char* s = reinterpret_cast<const char*>(static_cast<uintptr_t>(slot));
        if (s) out.append(s);
        return true;
    }
    case SlotKind::Address:
        if (!is("0x%x")) return false;
        buf[0] = '0';
        buf[1] = 'x';
        r = std::to_chars(buf + 2, buf + sizeof buf, static_cast<uint32_t>(slot), 16);
        break;
    case SlotKind::None:
        return false;
    }
    if (r.ec != std::errc()) return false;
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
}

} // namespace

void appendValue(std::string& out, uint32_t valueType, uint64_t slot, const char* format,
                 FormatArg arg) {
    if (!isValueType(valueType)) return;
    if (!format) {
        format = valueTypeRow(valueType).defaultFormat;
        arg = checkFormat(format, valueType);
    }
    if (arg != FormatArg::Invalid && appendDefault(out, valueType, slot, format)) return;
    switch (arg) {
    case FormatArg::None:
        appendLiteral(out, format);
        break;
    case FormatArg::Int:
        appendPrintf(out, format, static_cast<int>(static_cast<uint32_t>(slot)));
        break;
    case FormatArg::LongLong:
        appendPrintf(out, withLongLong(format).c_str(),
                     slotKind(valueType) == SlotKind::Int32 ? static_cast<long long>(low32(slot))
                                                            : static_cast<long long>(slot));
        break;
    case FormatArg::Double:
        appendPrintf(out, format, slotAsDouble(slot));
        break;
    case FormatArg::LongDouble:
        appendPrintf(out, format, static_cast<long double>(slotAsDouble(slot)));
        break;
    case FormatArg::String: {
        const char* s = reinterpret_cast<const char*>(static_cast<uintptr_t>(slot));
        appendPrintf(out, format, s ? s : "");
        break;
    }
    case FormatArg::Pointer:
        appendPrintf(out, format, reinterpret_cast<void*>(static_cast<uintptr_t>(slot)));
        break;
    case FormatArg::Invalid:
        break;
    }
}

std::string valToString(uint32_t valueType, uint64_t slot, const char* format, FormatArg arg) {
    std::string out;
    appendValue(out, valueType, slot, format, arg);
    return out;
}

std::string valToString(uint32_t valueType, uint64_t slot) {
    return valToString(valueType, slot, nullptr, FormatArg::Invalid);
}

int64_t parseInt64(const char* begin, const char* end, bool hexMode) {
    if (begin == end) return 0;
    bool negative = false;
    if (end - begin >= 2) {
        if (begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
            hexMode = true;
            begin += 2;
        } else if (begin[0] == '-') {
            negative = true;
            ++begin;
        }
    }
    const char* run = begin;
    while (run != end && std::strchr("0123456789abcdefABCDEF", *run) && *run) ++run;
    uint64_t value = 0, weight = 1;
    const uint64_t base = hexMode ? 16 : 10;
    for (const char* p = run; p != begin;) {
        const char c = *--p;
        uint64_t digit;
        if (isDigit(c)) {
            digit = static_cast<uint64_t>(c - '0');
        } else if (hexMode) {
            digit = static_cast<uint64_t>((c | 0x20) - 87);
        } else {
            break; // a letter in decimal mode ends the walk
        }
        value += digit * weight;
        weight *= base;
    }
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
}

namespace {

// The one conversion of a checked format.
struct Conversion {
    const char* begin = nullptr; // its '%'
    const char* end = nullptr;   // just after its conversion character
    char conv = 0;
    bool left = false;           // '-': padding follows the value
    bool leadingZeros = false;   // '0' or a precision: integers may print leading zeros
    bool emptyZero = false;      // precision 0: an integer 0 prints nothing
    bool wide = false;           // all 64 bits of the slot printed (l, ll, j, z, t, q, %p)
    bool zeroFlag = false;       // '0' itself (a string's padding may follow it)
    unsigned width = 0;
    int precision = -1;          // none
};

Conversion findConversion(const char* format) {
    Conversion c;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        c.begin = p++;
        for (; *p && std::strchr("-+ #0'", *p); ++p) {
            if (*p == '-') c.left = true;
            if (*p == '0') c.leadingZeros = c.zeroFlag = true;
        }
        while (isDigit(*p)) c.width = c.width * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p == '.') {
            ++p;
            unsigned precision = 0;
            while (isDigit(*p)) precision = precision * 10 + static_cast<unsigned>(*p++ - '0');
            c.leadingZeros = true;
            c.emptyZero = precision == 0;
            c.precision = static_cast<int>(precision);
        }
        for (; *p && std::strchr("hljztqL", *p); ++p)
            if (*p != 'h' && *p != 'L') c.wide = true;
        c.conv = *p;
        c.end = *p ? p + 1 : p;
        if (c.conv == 'p') c.wide = true;
        return c;
    }
    return c;
}

// Matches the literal format text [b, e) ("%%" standing for one '%') at t; the end of the match
// in the text, or null.
const char* matchLiteral(const char* b, const char* e, const char* t, const char* tEnd) {
    for (const char* f = b; f != e; ++f, ++t) {
        if (t == tEnd || *t != *f) return nullptr;
        if (f[0] == '%') ++f; // the second '%' of "%%"
    }
    return t;
}

size_t literalLength(const char* b, const char* e) {
    size_t n = 0;
    for (const char* f = b; f != e; ++f, ++n)
        if (*f == '%') ++f;
    return n;
}

int digitValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// What printf makes of a double: a sign, then inf or nan, or digits with an optional point and
// fraction and an optional exponent ("0x" digits and a binary exponent for %a). Nothing else:
// ".5" is no printed double and keeps the reading of the scan.
bool isPrintedDouble(const char* m, const char* e, bool hex) {
    if (m != e && (*m == '-' || *m == '+')) ++m;
    auto word = [&](const char* w) {
        const size_t n = std::strlen(w);
        if (static_cast<size_t>(e - m) != n) return false;
        for (size_t i = 0; i < n; ++i)
            if ((m[i] | 0x20) != w[i]) return false;
        return true;
    };
    if (word("inf") || word("nan")) return true;
    auto digits = [&](bool hexDigits) {
        const char* b = m;
        while (m != e && (hexDigits ? digitValue(*m) < 16 : isDigit(*m))) ++m;
        return m != b;
    };
    if (hex) {
        if (e - m < 2 || m[0] != '0' || (m[1] | 0x20) != 'x') return false;
        m += 2;
    }
    if (!digits(hex)) return false;
    if (m != e && *m == '.') {
        ++m;
        digits(hex);
    }
    if (m != e && (*m | 0x20) == (hex ? 'p' : 'e')) {
        ++m;
        if (m != e && (*m == '-' || *m == '+')) ++m;
        if (!digits(false)) return false;
    }
    return m == e;
}

uint64_t integerSlot(uint32_t valueType, uint64_t v, bool wide) {
    const SlotKind kind = slotKind(valueType);
    if (kind == SlotKind::Address && !wide) return static_cast<uint32_t>(v);
    return normaliseSlot(kind, v);
}

bool readConversion(const Conversion& c, const char* m, const char* e, uint32_t valueType,
                    uint64_t& slot) {
    const SlotKind kind = slotKind(valueType);
    if (c.conv == 'c') {
        if (!integerSlots(kind)) return false;
        // One character in its padding; a zero byte prints as nothing at all.
        const size_t width = c.width ? c.width : 1, n = static_cast<size_t>(e - m);
        const char* ch = n == width ? (c.left ? m : e - 1) : nullptr;
        if (!ch && n + 1 != width) return false;
        for (const char* p = m; p != e; ++p)
            if (p != ch && *p != ' ') return false;
        slot = integerSlot(valueType, ch ? static_cast<unsigned char>(*ch) : 0, false);
        return true;
    }
    while (m != e && *m == ' ') ++m;
    while (e != m && e[-1] == ' ') --e;
    if (std::strchr("fFeEgGaA", c.conv)) {
        if (kind != SlotKind::Double || !isPrintedDouble(m, e, c.conv == 'a' || c.conv == 'A')) return false;
        const std::string number(m, e);
        char* stop = nullptr;
        const double d = platform::strtodC(number.c_str(), &stop);
        if (stop != number.c_str() + number.size()) return false;
        std::memcpy(&slot, &d, sizeof slot);
        return true;
    }
    if (!integerSlots(kind)) return false;
    if (c.conv == 'p' && std::string_view(m, static_cast<size_t>(e - m)) == "(nil)") {
        slot = 0;
        return true;
    }
    bool negative = false;
    if (m != e && (*m == '-' || *m == '+')) negative = *m++ == '-';
    const uint64_t base = c.conv == 'o' ? 8 : std::strchr("xXp", c.conv) ? 16 : 10;
    if (base == 16 && e - m > 2 && m[0] == '0' && (m[1] == 'x' || m[1] == 'X')) m += 2;
    if (m == e) {
        if (!c.emptyZero || negative) return false;
        slot = 0;
        return true;
    }
    // Without '0' or a precision a decimal conversion never prints a leading zero: such a text
    // is not in this form (and "010" keeps its octal reading).
    if (base == 10 && !c.leadingZeros && *m == '0' && e - m > 1) return false;
    uint64_t v = 0;
    for (const char* p = m; p != e; ++p) {
        const int d = digitValue(*p);
        if (static_cast<uint64_t>(d) >= base) return false;
        v = v * base + static_cast<uint64_t>(d); // wraps modulo 2^64, as the printed value did
    }
    if (negative) v = 0 - v;
    slot = integerSlot(valueType, v, c.wide);
    return true;
}

} // namespace

bool hexConversion(const char* format) {
    const char conv = format ? findConversion(format).conv : 0;
    return conv == 'x' || conv == 'X' || conv == 'p';
}

namespace {

// The part [m, e) of text that conversion c of format printed: the format's literal text must
// stand before and after it.
bool betweenLiterals(const char* text, const char* format, const Conversion& c, const char*& m,
                     const char*& e) {
    const char* tEnd = text + std::strlen(text);
    m = matchLiteral(format, c.begin, text, tEnd);
    if (!m) return false;
    const char* fEnd = c.end + std::strlen(c.end);
    const size_t suffix = literalLength(c.end, fEnd);
    if (static_cast<size_t>(tEnd - m) < suffix) return false;
    e = tEnd - suffix;
    return matchLiteral(c.end, fEnd, e, tEnd) == tEnd;
}

// What "%0Ns" pads with: the C libraries differ (blanks in glibc, zeros in Microsoft's).
char zeroFlagStringPad() {
    static const char pad = [] {
        std::string out;
        appendPrintf(out, "%02s", "");
        return out.empty() ? ' ' : out[0];
    }();
    return pad;
}

} // namespace

bool readOwnForm(const char* text, const char* format, uint32_t valueType, uint64_t& slot) {
    if (!text || !format) return false;
    const Conversion c = findConversion(format);
    if (!c.begin || !c.conv) return false; // a format without a conversion carries no value
    const char* m;
    const char* e;
    if (!betweenLiterals(text, format, c, m, e)) return false;
    return readConversion(c, m, e, valueType, slot);
}

bool readOwnString(const char* text, const char* format, std::string_view& value) {
    if (!text || !format) return false;
    const Conversion c = findConversion(format);
    if (!c.begin || c.conv != 's') return false;
    const char* m;
    const char* e;
    if (!betweenLiterals(text, format, c, m, e)) return false;
    const size_t n = static_cast<size_t>(e - m);
    if (n < c.width) return false; // printf fills the width
    if (n == c.width && n > 0) {
        const char pad = c.zeroFlag && !c.left ? zeroFlagStringPad() : ' ';
        if (c.left)
            while (e != m && e[-1] == pad) --e;
        else
            while (m != e && *m == pad) ++m;
    }
    if (c.precision >= 0 && static_cast<size_t>(e - m) > static_cast<size_t>(c.precision)) return false;
    value = std::string_view(m, static_cast<size_t>(e - m));
    return true;
}

void parseVals(const char* text, uint32_t valueType, bool hexMode, std::vector<uint64_t>& out) {
    if (!text) return;
    const SlotKind kind = slotKind(valueType);
    const char* start;
    const char* cont;
    if (integerSlots(kind)) {
        start = kStartInteger;
        cont = kContinueInteger;
    } else if (kind == SlotKind::Double) {
        start = kStartDouble;
        cont = kContinueDouble;
    } else {
        return;
    }
    std::string number;
    for (const char* p = text; *p;) {
        if (!inSet(start, *p)) {
            ++p;
            continue;
        }
        const char* b = p++;
        for (;;) {
            // An exponent right after a mantissa belongs to the number: "2.5e-3" is one value.
            if (kind == SlotKind::Double && (*p == 'e' || *p == 'E') && (isDigit(p[-1]) || p[-1] == '.')) {
                const char* q = p + 1;
                if (*q == '+' || *q == '-') ++q;
                if (isDigit(*q)) {
                    for (p = q; isDigit(*p);) ++p;
                    continue;
                }
            }
            if (!inSet(cont, *p)) break;
            ++p;
        }
        number.assign(b, p);
        switch (kind) {
        case SlotKind::Int32:
        case SlotKind::Address: {
            // "%i" into a 32-bit integer: sign, 0x-hex, 0-octal or decimal; nothing read, no value.
            char* stop = nullptr;
            const long long v = std::strtoll(number.c_str(), &stop, 0);
            if (stop == number.c_str()) break;
            out.push_back(normaliseSlot(kind, static_cast<uint32_t>(static_cast<uint64_t>(v))));
            break;
        }
        case SlotKind::Double: {
            char* stop = nullptr;
            double d = platform::strtodC(number.c_str(), &stop);
            if (stop == number.c_str()) d = 0.0;
            out.push_back(doubleAsSlot(d));
            break;
        }
        case SlotKind::Int64:
        case SlotKind::None:
        case SlotKind::Text:
            out.push_back(static_cast<uint64_t>(parseInt64(number.data(), number.data() + number.size(), hexMode)));
            break;
        }
    }
}

} // namespace qx
