// The value types of properties, in one table: everything the library knows about a type code
// is either a field of its row or a case of the slot-kind switches below.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace qx {

// What an 8-byte slot holds, and so how it is compared, normalised and scanned.
enum class SlotKind : uint8_t {
    None,    // no value type: nothing is read from such slots
    Int32,   // a signed value in the low 4 bytes, sign-extended into the high ones on store
    Double,  // the IEEE-754 bits
    Address, // an address, compared unsigned; scanned from text as 32 bits
    Text,    // the address of a zero-terminated text
    Int64,   // a signed value
};

struct ValueTypeRow {
    uint32_t code;
    const char* name;          // as the live view names it
    const char* defaultFormat; // the format of a property created without one
    SlotKind slot;
    uint32_t paramType;        // the TypedValue record type that carries one value to caller code
    bool numeric;              // has Min, Max, Inc and Default limits; rounded to the step width
    bool combinable;           // may hold combinations of dictionary bits
};

// Row n is the type of code n; row 0 stands for every code that is no value type.
inline constexpr ValueTypeRow kValueTypeRows[] = {
    {0, "unknown", "", SlotKind::None, 0, false, false},
    {vtInt, "int", "%d", SlotKind::Int32, ptInt, true, true},
    {vtDouble, "float", "%f", SlotKind::Double, ptDouble, true, false},
    {vtPtr, "pointer", "0x%x", SlotKind::Address, ptPointer, false, false},
    {vtString, "string", "%s", SlotKind::Text, ptString, false, false},
    {vtInt64, "int64", "%lld", SlotKind::Int64, ptInt64, true, true},
};
constexpr uint32_t kValueTypeRowCount = static_cast<uint32_t>(std::size(kValueTypeRows));

constexpr bool isValueType(uint32_t code) { return code >= 1 && code < kValueTypeRowCount; }
constexpr const ValueTypeRow& valueTypeRow(uint32_t code) {
    return kValueTypeRows[isValueType(code) ? code : 0];
}
constexpr SlotKind slotKind(uint32_t code) { return valueTypeRow(code).slot; }
constexpr bool isNumericType(uint32_t code) { return valueTypeRow(code).numeric; }

namespace detail {
constexpr bool rowsMatchValueTypes() {
    for (uint32_t i = 0; i < kValueTypeRowCount; ++i)
        if (kValueTypeRows[i].code != i) return false;
    return kValueTypeRows[vtInt].slot == SlotKind::Int32 &&
           kValueTypeRows[vtDouble].slot == SlotKind::Double &&
           kValueTypeRows[vtPtr].slot == SlotKind::Address &&
           kValueTypeRows[vtString].slot == SlotKind::Text &&
           kValueTypeRows[vtInt64].slot == SlotKind::Int64;
}
} // namespace detail
// A new ValueType needs its row here, and vtInt64 below becomes the new last code.
static_assert(detail::rowsMatchValueTypes(), "the row of value type n must be row n, of its kind");
static_assert(kValueTypeRowCount == vtInt64 + 1, "every ValueType needs a row, and only those");

// ---- slot operations by kind ----------------------------------------------------------------

constexpr bool integerSlots(SlotKind k) {
    return k == SlotKind::Int32 || k == SlotKind::Address || k == SlotKind::Int64;
}
// Plain numbers in their slots: no texts, no unknown codes.
constexpr bool plainSlots(SlotKind k) { return k != SlotKind::None && k != SlotKind::Text; }

inline int32_t low32(uint64_t slot) { return static_cast<int32_t>(static_cast<uint32_t>(slot)); }

// Int32 slots keep their value in the low 4 bytes; stores sign-extend them into the high ones.
inline uint64_t normaliseInt32Slot(uint64_t slot) {
    return static_cast<uint64_t>(static_cast<int64_t>(low32(slot)));
}
inline uint64_t normaliseSlot(SlotKind k, uint64_t slot) {
    return k == SlotKind::Int32 ? normaliseInt32Slot(slot) : slot;
}

inline double slotAsDouble(uint64_t slot) {
    double d;
    std::memcpy(&d, &slot, sizeof d);
    return d;
}
inline uint64_t doubleAsSlot(double d) {
    uint64_t s;
    std::memcpy(&s, &d, sizeof s);
    return s;
}

// The value of a numeric slot as a double (0 for the other kinds).
inline double slotToDouble(SlotKind k, uint64_t slot) {
    switch (k) {
    case SlotKind::Int32: return low32(slot);
    case SlotKind::Double: return slotAsDouble(slot);
    case SlotKind::Int64: return static_cast<double>(static_cast<int64_t>(slot));
    case SlotKind::None:
    case SlotKind::Address:
    case SlotKind::Text: break;
    }
    return 0.0;
}
// Whether a store of slot b over slot a changes nothing; a NaN never equals anything, so such a
// write always stores and notifies.
inline bool sameSlot(SlotKind k, uint64_t a, uint64_t b) {
    switch (k) {
    case SlotKind::Double: return slotAsDouble(a) == slotAsDouble(b);
    case SlotKind::Int32: return low32(a) == low32(b);
    case SlotKind::Text:
        return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
    case SlotKind::None:
    case SlotKind::Address:
    case SlotKind::Int64: break;
    }
    return a == b;
}

// What compareSlots returns for slots of no value type.
constexpr int32_t kInvalidTypeCompare = 0x7FFFFFFF;

// -1, 0 or 1 as a is below, equal to or above b (a NaN is neither: 1 against everything);
// kInvalidTypeCompare for SlotKind::None.
inline int32_t compareSlots(SlotKind k, uint64_t a, uint64_t b) {
    auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    switch (k) {
    case SlotKind::Int32: return sign(low32(a), low32(b));
    case SlotKind::Double: {
        const double x = slotAsDouble(a), y = slotAsDouble(b);
        if (x == y) return 0;
        return x < y ? -1 : 1;
    }
    case SlotKind::Address: return sign(a, b);
    case SlotKind::Text:
        return sign(std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)), 0);
    case SlotKind::Int64: return sign(static_cast<int64_t>(a), static_cast<int64_t>(b));
    case SlotKind::None: break;
    }
    return kInvalidTypeCompare;
}

} // namespace qx
