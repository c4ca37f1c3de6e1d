// Text forms of values: printing one 8-byte slot with a printf-style format, and scanning texts
// into values.
#pragma once

#include "property/ValueTypes.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// How a checked format consumes its one argument.
enum class FormatArg : uint8_t {
    None,       // no conversion: the format prints as it is
    Int,        // int (also hh, h)
    LongLong,   // long long (l, ll, j, z, t, q)
    Double,     // double (also l)
    LongDouble, // L
    String,     // const char*
    Pointer,    // void* (%p)
    Invalid     // refused: not usable for the value
};

// Accepts at most one conversion that fits values of valueType (flags, width, precision and
// length modifier allowed; "%%" allowed; "%n", "*", positional arguments and everything else
// refused), so that a format from outside can never make printf read what was not passed.
// vtString also checks formats that print dictionary names.
FormatArg checkFormat(const char* format, uint32_t valueType);

// The default format of a value type as a text that lives as long as the process (properties
// refer to it); "" for other codes.
extern const std::array<const std::string*, kValueTypeRowCount> kDefaultFormatTexts;
inline const std::string& defaultFormatString(uint32_t valueType) {
    return *kDefaultFormatTexts[isValueType(valueType) ? valueType : 0];
}

// Prints slot as a value of valueType with format (null: the type's default). format must have
// passed checkFormat for valueType, with arg its result. Codes of no value type print as "".
void appendValue(std::string& out, uint32_t valueType, uint64_t slot, const char* format,
                 FormatArg arg);
std::string valToString(uint32_t valueType, uint64_t slot, const char* format, FormatArg arg);
// Convenience for our own formats: the default format of the type.
std::string valToString(uint32_t valueType, uint64_t slot);

// Scans text for numbers of valueType (texts and unknown codes yield nothing) and appends them
// as 8-byte slots. Int32 slots are sign-extended from their 32 bits, Address slots (a pointer
// read from text keeps 32 bits) zero-extended. The hexadecimal mode is that of Int64 slots; a
// double's exponent ("2.5e-3") belongs to its number.
void parseVals(const char* text, uint32_t valueType, bool hexMode, std::vector<uint64_t>& out);

// Whether the conversion of a checked format prints hexadecimal digits (x, X, p): the
// hexadecimal mode of the scan. Literal text around the conversion plays no part ("%lld px" is
// decimal).
bool hexConversion(const char* format);

// Reads text as the one value that format printed: the format's literal text before and after
// the conversion must match, and what lies between must be the conversion's own form (its
// padding, sign, digits in its base, "(nil)" of %p, inf and nan of the double conversions).
// False, with nothing read, for any other text and for formats without a conversion. format
// must have passed checkFormat for valueType.
bool readOwnForm(const char* text, const char* format, uint32_t valueType, uint64_t& slot);

// The same for a string format ("[%s]", "%-8s|"): value is the part of text that the conversion
// printed, without its padding. Padding blanks cannot be told from the value's own blanks at
// that edge: they all go. A text as long as the precision is read as it is, though the value
// may have been cut there. format must have passed checkFormat for vtString.
bool readOwnString(const char* text, const char* format, std::string_view& value);

// The 64-bit conversion of one scanned number (wrapping modulo 2^64).
int64_t parseInt64(const char* begin, const char* end, bool hexMode);

} // namespace qx
