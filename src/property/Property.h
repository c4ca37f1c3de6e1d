// Properties: typed arrays of 8-byte value slots with limits, step width and text forms.
#pragma once

#include "core/Exceptions.h"
#include "property/ValueText.h"
#include "property/ValueTypes.h"
#include "tree/Component.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx {

class LogRecord;


class CProperty;

// The WriteOverride of the writing paths: bit 0x2 ignores cfWriteAccess and cfFixedSize, bit
// 0x1 lets a write grow the value count beyond the maximum value count.
inline uint32_t writeOverride(int64_t force) { return force ? kWriteForced : kWriteNormal; }

// Value counts beyond this are refused: a count taken from outside must not make one property
// allocate gigabytes.
constexpr uint64_t kMaxValCount = uint64_t{1} << 26;

// PropertyLimit keys.
constexpr int32_t kLimitMax = -1, kLimitMin = -2, kLimitInc = -3, kLimitDefault = -4,
                  kLimitMaxBinaryBufferSize = -5;
// The one limit whose slot is no value of the property's type: the byte count of a string
// property's binary data, a number in the low 4 bytes.
inline bool limitIsByteCount(uint32_t valueType, int32_t key) {
    return slotKind(valueType) == SlotKind::Text && key == kLimitMaxBinaryBufferSize;
}

// The limits of a property: a few keys, kept sorted (most properties have none or up to four).
class ConstantsDict {
public:
    const uint64_t* find(int32_t key) const {
        for (const auto& [k, v] : entries_)
            if (k == key) return &v;
        return nullptr;
    }
    bool empty() const { return entries_.empty(); }
    const std::vector<std::pair<int32_t, uint64_t>>& entries() const { return entries_; }
    uint64_t& insert(int32_t key, uint64_t value);
    bool erase(int32_t key);

private:
    std::vector<std::pair<int32_t, uint64_t>> entries_;
};

// Names for values, in the order of registration.
struct TranslationEntry {
    std::string name;
    uint64_t value;
};
using TranslationDict = std::vector<TranslationEntry>;

// Made only by CProperty, at the start of the property's allocation (see CProperty::makeInBlock).
class CPropertySharedData : public CComponentSharedData {
public:
    const TranslationDict* translations() const {
        const Dicts* d = dictsIfAny();
        return d ? d->translations.get() : nullptr;
    }
    // Entry index of a name (exact bytes) or -1.
    int findTranslationByName(const char* text) const;
    // Entry index of a value compared by valueType, or -1.
    int findTranslationByValue(uint64_t value, uint32_t valueType) const;
    bool removeTranslationEntry(const std::string& name, const CProperty& caller);
    bool removeTranslationTable(const CProperty& caller);

    const ConstantsDict* constants() const {
        const Dicts* d = dictsIfAny();
        return d ? d->constants.get() : nullptr;
    }
    const uint64_t* limit(int32_t key) const {
        const ConstantsDict* c = constants();
        return c ? c->find(key) : nullptr;
    }

    // The client rule of every change: only the property that created the shared data may
    // change it. Return true when something changed.
    bool setLimit(uint64_t value, int32_t key, const CProperty& caller);
    bool removeLimit(int32_t key, const CProperty& caller);

private:
    friend class CProperty; // registration needs the property's rounding and range checks
    // The client is the property behind it in the allocation.
    explicit CPropertySharedData(uint32_t flags) : CComponentSharedData(flags, nullptr) {}
    // A copy for a property that must not share: both dictionaries copied, entry order kept.
    explicit CPropertySharedData(const CPropertySharedData& src)
        : CComponentSharedData(src, nullptr) {}

    // Both dictionaries, in the shared data's extras: most properties have neither. A
    // dictionary that was made stays, emptied, until it is removed as a whole.
    struct Dicts final : SharedDataPart {
        std::unique_ptr<TranslationDict> translations;
        std::unique_ptr<ConstantsDict> constants;
        std::unique_ptr<SharedDataPart> copy() const override;
    };
    const Dicts* dictsIfAny() const { return static_cast<const Dicts*>(part()); }
    Dicts& dicts() {
        return static_cast<Dicts&>(part([] { return std::make_unique<Dicts>(); }));
    }
};

class CProperty : public CComponent {
public:
    // Creates a CPropertyS for text slots and a CPropertySimpleData for every other code.
    static std::unique_ptr<CProperty> create(uint32_t valueType, const std::string& name,
                                             uint64_t count, uint32_t flags, const char* format);
    ~CProperty() override;
    // A property and the shared data it made are one allocation (makeInBlock): deleting the
    // property runs its destructor, and the allocation goes with the last reference to the
    // shared data, at once unless a derived copy still shares it. A copy that shares its
    // source's shared data is an allocation of its own.
    static void operator delete(CProperty* p, std::destroying_delete_t);

    uint32_t valueType() const { return subtype(); }
    uint64_t valCount() const { return count_; }
    const uint64_t* slots() const { return vals(); }
    const std::string& formatString() const {
        const ComponentExtras* x = extrasIfAny();
        return x && !x->format.empty() ? x->format : defaultFormatString(valueType());
    }
    // How the own format consumes its argument (checked when the format was set).
    FormatArg formatArg() const { return formatArg_; }
    uint32_t defaultValCount() const { return defaultValCount_; }
    uint32_t maxValCount() const {
        const ComponentExtras* x = extrasIfAny();
        return x ? x->maxValCount : 0xFFFFFFFFu;
    }
    // Plain stores; the component parameters do the checks and the notification.
    void setDefaultValCount(uint32_t count) { defaultValCount_ = count; }
    void setMaxValCount(uint32_t count) {
        if (count != 0xFFFFFFFFu || extrasIfAny()) extras().maxValCount = count;
    }
    bool isValid() const { return valid_; }
    CPropertySharedData& propShared() const {
        return static_cast<CPropertySharedData&>(shared());
    }
    // Handle of the property's entry in its owner list; kNoHandle without owner.
    ComponentHandle handle() const;

    void getVal(ValArray& target, int32_t index);
    void setVal(uint32_t override, const ValArray& source, int32_t index);
    // A value outside Min..Max.
    struct LimitBreach {
        bool large; // above Max (else below Min)
        uint64_t index, value, bound;
    };
    // What checkLimits throws for breach, without the exception: its code, and its message
    // printed straight into a failure's log line.
    static int limitRefusalCode(const LimitBreach& breach) {
        return breach.large ? PROPHANDLING_PROP_VAL_TOO_LARGE : PROPHANDLING_PROP_VAL_TOO_SMALL;
    }
    void printLimitRefusal(LogRecord& line, const LimitBreach& breach) const;

    // setVal for the common write: one value of the property's own simple type, where nothing
    // but rounding to the step, the range check, the compare, the store and the notification is
    // to be done (no dictionary, no validation). General, with nothing done, when setVal must
    // run; Refused, with nothing stored, when the range check fails: limitRefusalCode(breach) and
    // printLimitRefusal then give what setVal would have thrown.
    enum class SingleWrite : uint8_t { General, Done, Refused };
    SingleWrite trySetSingleVal(const ValArray& source, int32_t index, LimitBreach& breach) {
        if (source.count != 1 || source.type != valueType() || index < 0 || !source.vals ||
            static_cast<uint64_t>(index) >= count_)
            return SingleWrite::General;
        if (const ComponentExtras* x = extrasIfAny(); x && (x->writeCallback || x->validationMethod))
            return SingleWrite::General;
        if (!hasSimpleSlots()) return SingleWrite::General;
        const CPropertySharedData& sd = propShared();
        if (sd.translations()) return SingleWrite::General;
        const uint64_t v = *static_cast<const uint64_t*>(source.vals);
        if (sd.constants() && !sd.constants()->empty()) [[unlikely]]
            return setSingleWithLimits(v, static_cast<uint64_t>(index), breach);
        storeSingle(v, static_cast<uint64_t>(index));
        return SingleWrite::Done;
    }
    // getVal for the common read: one value of a numeric property into its own type (or an int32
    // into an int64), without read callback. False, with nothing done, when getVal must run.
    bool tryGetSingleVal(ValArray& target, int32_t index) const {
        if (target.count != 1 || index < 0 || !target.vals ||
            static_cast<uint64_t>(index) >= count_)
            return false;
        if (const ComponentExtras* x = extrasIfAny(); x && x->readCallback) return false;
        if (!hasSimpleSlots()) return false;
        if (target.type != valueType() && !(valueType() == vtInt && target.type == vtInt64)) return false;
        *static_cast<uint64_t*>(target.vals) = vals()[index];
        return true;
    }
    bool validateVal(const ValArray& source);
    void removeVal(int32_t index, uint32_t override);
    void resizeValArray(uint64_t newCount, uint32_t override);
    // 0 equal; -1 other type or too few values; else the first element comparison (-1/1).
    int32_t valCmp(uint32_t type, const uint64_t* vals, uint64_t count, uint64_t index) const;
    void invalidate() override;
    // The lists derived from the owner hear of the change first; then as every component.
    void notifyChange(bool valueChanged, bool attributesChanged, bool propagate,
                      bool force) override;
    // With cfAlwaysForceClone: the value count is the default one and every value equals the
    // Default limit (when there is one); otherwise the component's default flag.
    bool isDefault() const override;
    // The list update: copies other's values (same class) unless they are equal; 1 when nothing
    // changed, 0 after a copy, -1 when a read callback removed either property (nothing copied).
    int assignFrom(CProperty& other);
    // Restores an always-cloned property: default value count, every value the clipped Default.
    void restoreDefaultVals();

    std::string getValAsString(const char* format, int32_t index);
    // The same text into out (its content replaced), so that a caller's buffer is reused.
    void valAsString(std::string& out, const char* format, int32_t index);
    std::string getValArrayAsString(const char* format, const char* separator, int32_t first,
                                    int32_t last, int32_t mode);

    // One text of a number property as every text write reads it: in the exact form of the
    // property's format, the one value printed into it; otherwise the numbers a scan finds, in
    // hexadecimal when the format's conversion is. Appends to out.
    void parseText(const char* text, std::vector<uint64_t>& out) const;
    // The values a write of texts (source of vtString) would store, before rounding and the
    // range check: names of the dictionary, else the numbers parseText reads. For a property
    // whose slots hold no texts.
    std::vector<uint64_t> valuesFromTexts(const ValArray& source) const {
        return propShared().translations() ? translateNames(source) : parseTexts(source);
    }

    // The limit writes of negative indexes.
    void setLimitVal(uint32_t override, const ValArray& source, int32_t key);

    // Translation dictionary: registration with its effects on values and limits.
    void registerTranslationEntry(const std::string& name, uint64_t value);
    bool allowsCombinations() const { return (shared().flags() & cfAllowValueCombinations) != 0; }

    // Callback slots: kind 1 the read callback, kind 2 the write callback; other kinds as for
    // every component.
    void configureCallback(int kind, CCallback* callback) override;
    // Kind 2 makes method the validation method; other kinds as for every component.
    void registerCallback(CMethod* method, int kind) override;
    void dropMethodReference(const CMethod* method) override;
    CCallback* readCallback() const {
        const ComponentExtras* x = extrasIfAny();
        return x ? x->readCallback : nullptr;
    }
    CCallback* writeCallback() const {
        const ComponentExtras* x = extrasIfAny();
        return x ? x->writeCallback : nullptr;
    }
    CMethod* validationMethod() const {
        const ComponentExtras* x = extrasIfAny();
        return x ? x->validationMethod : nullptr;
    }

    // Binary data: string properties only; the other classes refuse them.
    virtual uint64_t getBinaryDataBufferSize(int32_t index);
    virtual void getBinaryData(void* buffer, uint64_t size, int32_t index);
    virtual void setBinaryData(uint32_t override, const ValArray& source, const TypedValue* sizes,
                               uint64_t count, int32_t index);
    virtual void setBinarySizeMax(uint32_t maximum, uint32_t override);

protected:
    CProperty(const std::string& name, SharedDataRef shared, uint32_t type, uint64_t count,
              const char* format);
    // A copy of src for newOwner (clone, derivation) with shared (src's or a copy made by
    // makeInBlock); the subclass copies the values.
    CProperty(const CProperty& src, CPropList* newOwner, const char* name, SharedDataRef shared);
    // Makes shared data (makeShared(place)) and a P behind it (construct(place, shared)) in one
    // allocation.
    template <class P, class MakeShared, class Construct>
    static std::unique_ptr<CProperty> makeInBlock(MakeShared makeShared, Construct construct);
    // clone() of the value classes: a copy sharing this shared data, or in one allocation with
    // a copy of it.
    template <class P>
    std::unique_ptr<CComponent> cloneAs(CPropList* newOwner, const char* name, bool share) const;

    // Storage operations of the value classes.
    virtual void writeVals(const uint64_t* src, uint64_t count, uint64_t index) = 0;
    virtual void clearVals() = 0;
    virtual void prepareResize(uint64_t /*newCount*/) {}
    virtual void fillNewVals(uint64_t newCount, uint64_t keptCount) = 0;
    virtual void releaseValCache(uint64_t /*index*/, uint64_t /*count*/) {}
    // The list update: whether other's cached binary forms of the first count values are the
    // same as ours, and taking them over (other is of the same class).
    virtual bool sameValCache(const CProperty& /*other*/, uint64_t /*count*/) const { return true; }
    virtual void copyValCache(const CProperty& /*other*/, uint64_t /*count*/) {}
    virtual void removeValAt(uint64_t index) = 0;
    // Writes of a type the class does not hold; the default refuses them.
    virtual void setValConverted(uint32_t override, const ValArray& source, int32_t index);
    virtual bool validateValConverted(const ValArray& source);
    virtual void readVals(uint64_t index, uint64_t count, bool onlyIfNotValid);

    void compareAndStore(uint32_t override, const uint64_t* vals, uint64_t count, uint64_t index);
    void notifyValue(bool propagate = false) { notifyChange(true, false, propagate, false); }
    // notifyValue after a store of values, the common case without derived lists made quick.
    void notifyStored();
    void markValid() { valid_ = true; }
    // The read callback part of readVals.
    void runReadCallback(uint64_t index, uint64_t count, bool onlyIfNotValid);
    // Asks the write callback, or else the validation method, about source; EValidationFailed
    // when it refuses.
    void runValidation(const ValArray& source);

private:
    // The small members first: they fill the padding at the end of the component. Rarely set
    // members (access slots, own format, maximum count) live in the component's extras.
    SlotKind slot_; // of the value type, kept at hand for the single-value paths
    FormatArg formatArg_;
    bool valid_ : 1 = true;
    bool inBlock_ : 1 = false; // made by makeInBlock
    uint32_t count_; // at most kMaxValCount
    uint32_t defaultValCount_;

    // The values: a single value in place of the array's address.
    union {
        uint64_t* many;
        uint64_t one;
    } store_;
    void allocateVals();

protected:
    // The values for reading and writing (count_ of them).
    uint64_t* vals() const { return count_ == 1 ? const_cast<uint64_t*>(&store_.one) : store_.many; }

private:
    // Kind ckOnRead or ckOnWrite; a null callback allocates nothing.
    void setAccessSlot(int kind, CCallback* callback);

    // Whether source holds texts that values of this property are read from (or names of its
    // dictionary): its own slots hold no texts.
    bool convertsText(const ValArray& source) const {
        return source.type == vtString && slot_ != SlotKind::Text;
    }
    void roundedWrite(uint32_t override, const uint64_t* vals, uint64_t count, uint64_t index);
    // Values are plain numbers in their slots: no texts, no unknown codes.
    bool hasSimpleSlots() const { return plainSlots(slot_); }
    // The compare and store of one value of a simple type at an existing index, and the
    // notification when it changed.
    void storeSingle(uint64_t v, uint64_t index) {
        uint64_t& slot = vals()[index];
        bool same;
        if (slot_ == SlotKind::Double) {
            same = sameSlot(SlotKind::Double, v, slot);
        } else {
            v = normaliseSlot(slot_, v);
            same = v == slot;
        }
        if (same && valid_ && !(shared().flags() & cfAlwaysForceUpdate)) return;
        slot = v;
        valid_ = true;
        notifyStored();
    }
    SingleWrite setSingleWithLimits(uint64_t v, uint64_t index, LimitBreach& breach);
    // The first value outside Min..Max (Max tested first), if any.
    std::optional<LimitBreach> findLimitBreach(const uint64_t* vals, uint64_t count) const;
    std::string limitText(const LimitBreach& b) const;
    std::vector<uint64_t> translateNames(const ValArray& source) const;
    uint64_t namesToValue(const char* text) const;
    bool isMember(uint64_t value) const;
    void appendName(std::string& out, uint64_t slot, const char* format, bool joinWithBar) const;
    void checkLimits(const uint64_t* vals, uint64_t count) const;
    uint64_t roundSlot(uint64_t slot) const;
    void adjustToLimit(int32_t key);
    std::vector<uint64_t> parseTexts(const ValArray& source) const;
    void appendText(std::string& out, uint64_t slot, const char* format, FormatArg arg) const;
    void appendLimit(std::string& out, int32_t key, uint64_t slot, const char* format,
                     FormatArg arg) const;
    FormatArg callerFormat(const char*& format) const;
};

class CPropertySimpleData final : public CProperty {
public:
    CPropertySimpleData(const std::string& name, SharedDataRef shared, uint32_t type,
                        uint64_t count, const char* format);
    CPropertySimpleData(const CPropertySimpleData& src, CPropList* newOwner, const char* name,
                        SharedDataRef shared);
    std::unique_ptr<CComponent> clone(CPropList* newOwner, const char* name,
                                      bool shareSharedData) const override;

protected:
    void writeVals(const uint64_t* src, uint64_t count, uint64_t index) override;
    void clearVals() override;
    void fillNewVals(uint64_t newCount, uint64_t keptCount) override;
    void removeValAt(uint64_t index) override;
};

class CPropertyS final : public CProperty {
public:
    CPropertyS(const std::string& name, SharedDataRef shared, uint64_t count, const char* format);
    CPropertyS(const CPropertyS& src, CPropList* newOwner, const char* name, SharedDataRef shared);
    ~CPropertyS() override;
    std::unique_ptr<CComponent> clone(CPropList* newOwner, const char* name,
                                      bool shareSharedData) const override;

    uint64_t getBinaryDataBufferSize(int32_t index) override;
    void getBinaryData(void* buffer, uint64_t size, int32_t index) override;
    void setBinaryData(uint32_t override, const ValArray& source, const TypedValue* sizes,
                       uint64_t count, int32_t index) override;
    void setBinarySizeMax(uint32_t maximum, uint32_t override) override;

protected:
    void writeVals(const uint64_t* src, uint64_t count, uint64_t index) override;
    void clearVals() override;
    void prepareResize(uint64_t newCount) override;
    void fillNewVals(uint64_t newCount, uint64_t keptCount) override;
    void removeValAt(uint64_t index) override;
    void setValConverted(uint32_t override, const ValArray& source, int32_t index) override;
    bool validateValConverted(const ValArray& source) override;
    void releaseValCache(uint64_t index, uint64_t count) override;
    bool sameValCache(const CProperty& other, uint64_t count) const override;
    void copyValCache(const CProperty& other, uint64_t count) override;
    void readVals(uint64_t index, uint64_t count, bool onlyIfNotValid) override;

private:
    // The binary form of values written or read as binary data, and the values whose binary
    // form is newer than their text. Allocated on first binary use.
    struct BinaryCache {
        std::map<uint64_t, std::vector<uint8_t>> forms;
        std::set<uint64_t> stale;
    };

    static char* copyText(const char* text);
    static void freeText(uint64_t slot);
    const std::vector<uint8_t>& binaryForm(int32_t index);
    BinaryCache& cache();

    std::unique_ptr<BinaryCache> binary_;
};

} // namespace qx
