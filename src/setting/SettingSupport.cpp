/*
 * Writes a value loaded from a setting into a property, and falls back to something the property
 * accepts when the value itself is refused. A refused dictionary name leads to the entry's
 * default, a value outside the limits to the nearest bound, and another component failure only to
 * a log entry. The small list helpers below forward to the property list with the same forced
 * write mode that the value writes use.
 */
#include "setting/SettingSupport.h"

#include "core/Exceptions.h"
#include "log/Log.h"
#include "property/Property.h"
#include "tree/PropList.h"

#include <vector>

namespace qx {

bool assignPropValChecked(CProperty& p, const ValArray& buf, int32_t index, CPropList& owner,
                          uint16_t entry) {
    const char* fn = "qx::assignPropValChecked";
    try {
        p.setVal(kWriteForced, buf, index);
        return true;
    } catch (const EInvalidValue&) {
        writeWarning("%s(%s): WARNING! This property defines a translation dictionary, that doesn't "
                     "contain the value specified. Using default.\n",
                     fn, p.name().c_str());
        // The default belongs to the list entry, not to the property object, which is why the
        // caller passes the list and entry index as well.
        restoreEntryDefault(owner, entry);
        return false;
    } catch (const EValTooLarge&) {
        writeWarning("%s(%s): WARNING! This property defines a max. value, that is smaller than the "
                     "value stored in the setting. Clipping to maximum.\n",
                     fn, p.name().c_str());
    } catch (const EValTooSmall&) {
        writeWarning("%s(%s): WARNING! This property defines a min. value, that is larger than the "
                     "value stored in the setting. Clipping to minimum.\n",
                     fn, p.name().c_str());
    } catch (const EComponent& e) {
        writeError("%s(%s): ERROR!!! Setting this property raise an internal exception (%s(%d)) the "
                   "data from the setting does not match the data expected by / allowed for this "
                   "property. Its update might be incomplete.\n",
                   fn, p.name().c_str(), e.message().c_str(), e.code());
        return false;
    }
    // Clip: the bound at every index the buffer would have written.
    const bool tooLarge = [&] {
        // Both clipping handlers end up here without recording which bound was hit, so the same
        // write is repeated and only EValTooLarge selects the maximum.
        try {
            p.setVal(kWriteForced, buf, index);
        } catch (const EValTooLarge&) {
            return true;
        } catch (...) {
        }
        return false;
    }();
    uint64_t bound = 0;
    ValArray one{p.valueType(), 0, 1, &bound};
    // Passing a limit constant as the index makes getVal deliver the bound into the single slot
    // behind one, in the property's own type.
    p.getVal(one, tooLarge ? kLimitMax : kLimitMin);
    const uint64_t count = p.valueType() == buf.type || buf.count == 0 ? buf.count : buf.count;
    // With a maximum of 10 and a buffer of three values, this holds 10, 10, 10; an empty buffer
    // still gives one element.
    std::vector<uint64_t> clipped(count ? count : 1, bound);
    p.setVal(kWriteForced, ValArray{p.valueType(), 0, clipped.size(), clipped.data()}, index);
    return false;
}

bool entryIsDefault(CPropList& list, uint16_t index) { return list.isEntryDefault(index); }

void restoreEntryDefault(CPropList& list, uint16_t index) { list.restoreDefault(index, kWriteForced); }

CProperty& propertyForWrite(CPropList& list, uint16_t index) {
    return *static_cast<CProperty*>(list.getPropertyForWrite(index, kWriteForced));
}

} // namespace qx
