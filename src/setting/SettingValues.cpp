// How both setting readers write a stored value into a property.
#include "core/Exceptions.h"
#include "log/Log.h"
#include "property/Property.h"
#include "property/ValueText.h"
#include "setting/Setting.h"
#include "setting/TreeAccess.h"
#include "tree/PropList.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace qx {

namespace {

constexpr const char* kAssignFn = "qx::assignPropValChecked";
// The arguments are, in order, the calling function, the property name, the exception's message
// and its numeric code.
constexpr const char* kInternalError =
    "%s(%s): ERROR!!! Setting this property raise an internal exception (%s(%d)) the data from "
    "the setting does not match the data expected by / allowed for this property. Its update "
    "might be incomplete.\n";

} // namespace

void logValueRefused(const char* function, const CProperty& p, const Eqx& e) {
    writeError(kInternalError, function, p.name().c_str(), e.message().c_str(), e.code());
}

// Returns true only if the first write succeeds; a default or clipped value counts as false.
// Component exceptions from the fallback writes are logged here instead of reaching the caller.
bool assignPropValChecked(CProperty& p, const ValArray& buffer, int32_t index) {
    auto internal = [&](const EComponent& e) { logValueRefused(kAssignFn, p, e); };
    // Caller code run by the write may remove the property: then nothing more is done with it.
    CComponentWatch watch(&p);
    try {
        p.setVal(kWriteForced, buffer, index);
        return true;
    } catch (const EInvalidValue&) {
        // The warning reads the property's name, so the watch has to be asked before anything
        // touches p again.
        if (!watch.alive()) return false;
        writeWarning("%s(%s): WARNING! This property defines a translation dictionary, that "
                     "doesn't contain the value specified. Using default.\n",
                     kAssignFn, p.name().c_str());
        try {
            // The default is kept by the owning list, so a property without an owner keeps
            // whatever value it has.
            if (CPropList* owner = p.owner()) restoreEntryDefault(*owner, p.entryIndex(), kWriteForced);
        } catch (const EComponent& e) {
            if (watch.alive()) internal(e);
        }
        return false;
    } catch (const EProperty& e) {
        if (!watch.alive()) return false;
        // Both limit violations arrive as EProperty and are told apart by code; any other code is
        // logged as an internal failure without clipping. This handler must stay ahead of the
        // EComponent one, which would otherwise catch these too.
        const bool large = e.code() == PROPHANDLING_PROP_VAL_TOO_LARGE;
        if (!large && e.code() != PROPHANDLING_PROP_VAL_TOO_SMALL) {
            internal(e);
            return false;
        }
        if (large)
            writeWarning("%s(%s): WARNING! This property defines a max. value, that is smaller than "
                         "the value stored in the setting. Clipping to maximum.\n",
                         kAssignFn, p.name().c_str());
        else
            writeWarning("%s(%s): WARNING! This property defines a min. value, that is larger than "
                         "the value stored in the setting. Clipping to minimum.\n",
                         kAssignFn, p.name().c_str());
        try {
            uint64_t limit = 0;
            ValArray one{p.valueType(), 0, 1, &limit};
            p.getVal(one, large ? kLimitMax : kLimitMin);
            // Writes the bound one index at a time: three values at index 2 become writes to 2, 3
            // and 4, and an empty buffer writes nothing. The watch is asked before each write
            // because the previous one may have removed the property.
            for (uint64_t i = 0; i < buffer.count && watch.alive(); ++i)
                p.setVal(kWriteForced, one, index + static_cast<int32_t>(i));
        } catch (const EComponent& inner) {
            if (watch.alive()) internal(inner);
        }
        return false;
    } catch (const EComponent& e) {
        if (watch.alive()) internal(e);
        return false;
    }
}

// Decides in which form a stored text goes to the property: as a number for an empty flag
// combination, as the string extracted from the property's own format, or unchanged as given.
StoredText readStoredText(const CProperty& p, const char* text) {
    StoredText r;
    if (text) r.given = text;
    // A combination without flags prints no name at all; a caller's empty text stays refused.
    if (!*r.given && p.allowsCombinations() && p.propShared().translations()) {
        r.isNumber = true;
        return r;
    }
    // Only a string format with text of its own ("%s" is the one of length 2) changes the value.
    if (p.formatArg() == FormatArg::String && p.formatString().size() != 2) {
        std::string_view printed;
        // If the text does not fit the format, the result keeps the given text, so values stored
        // without the decoration can still be tried.
        if (readOwnString(r.given, p.formatString().c_str(), printed)) {
            // Copies the characters, so the result does not depend on what the view refers to.
            r.printed.assign(printed);
            r.fromForm = true;
        }
    }
    return r;
}

// Turns the text into a one-element buffer and leaves refusals, defaults and clipping to the
// buffer overload.
bool assignPropValChecked(CProperty& p, const char* text, int32_t index) {
    const StoredText stored = readStoredText(p, text);
    uint64_t slot = stored.number;
    if (stored.isNumber) return assignPropValChecked(p, ValArray{p.valueType(), 0, 1, &slot}, index);
    // The slot carries just the address of the characters, so stored must stay in scope until the
    // write has returned.
    slot = reinterpret_cast<uintptr_t>(stored.text());
    return assignPropValChecked(p, ValArray{vtString, 0, 1, &slot}, index);
}

namespace {

// Compares two slots after normalising both for the type's slot kind, so differences that
// normalising removes do not count as a changed limit.
bool sameLimit(uint32_t type, uint64_t a, uint64_t b) {
    return normaliseSlot(slotKind(type), a) == normaliseSlot(slotKind(type), b);
}

} // namespace

// Applies the collected limits from the highest key down, so -3, -1, -2 is handled as -1, -2, -3.
// The caller's vector is reordered in place. Equal keys keep their relative order, which lets the
// later of two accepted entries win.
void applyStoredLimits(CProperty& p, StoredLimits& limits, const char* function) {
    std::stable_sort(limits.begin(), limits.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const uint32_t type = p.valueType();
    CComponentWatch watch(&p);
    for (const auto& [key, text] : limits) {
        if (!watch.alive()) return; // caller code run by a limit's write removed it
        try {
            std::vector<uint64_t> vals;
            // Limits have negative keys, which also serve as the index for setVal; zero or above
            // would address an ordinary value, so such an entry is logged and skipped.
            if (key >= 0) {
                writeError("%s: ERROR! Detected invalid constants dict key %d for property '%s'.\n",
                           function, key, p.name().c_str());
                continue;
            }
            // A byte count is parsed as an integer whatever the property's type is, and goes
            // through setBinarySizeMax instead of setVal. A text that yields no value leaves the
            // size limit as it was.
            if (limitIsByteCount(type, key)) {
                parseVals(text.c_str(), vtInt, false, vals);
                if (!vals.empty()) p.setBinarySizeMax(static_cast<uint32_t>(vals[0]), kWriteForced);
                continue;
            }
            // Other limits are parsed by the property itself, giving slots of its own type; only
            // the first value is used.
            p.parseText(text.c_str(), vals);
            if (vals.empty()) {
                writeError("%s: ERROR! Detected invalid translation dict entry for element '%s'.\n",
                           function, p.name().c_str());
                continue;
            }
            // A limit that the dictionary set already needs no write (and some refuse one).
            const uint64_t* now = p.propShared().limit(key);
            // A stored 10 against a current limit of 10 is skipped; with no current limit, the
            // write always goes ahead.
            if (now && sameLimit(type, *now, vals[0])) continue;
            p.setVal(kWriteForced, ValArray{type, 0, 1, vals.data()}, key);
        } catch (const Eqx& e) {
            // A limit the property refuses is skipped; the others still apply.
            logValueRefused(function, p, e);
        }
    }
}

} // namespace qx
