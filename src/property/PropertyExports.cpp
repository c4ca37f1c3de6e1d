// The C entry points that read, write, check and remove property values and limits.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

#include <cstring>

using namespace qx;

namespace {

CProperty* asProperty(CComponent* c, ComponentHandle h) {
    if (!c->isProperty())
        throw ENotAProperty(strPrintf("%s(0x%08x), ", c->name().c_str(), h));
    return static_cast<CProperty*>(c);
}

// The property of a handle's entry, for reading.
CProperty* readLookup(ComponentHandle h) {
    CPropListManager& m = listManager();
    return asProperty(m.componentOf(h), h);
}

// The property of a handle's entry, for writing: refuses a property without cfWriteAccess
// unless forced, and gives a derived list its own copy of a property it shares with its base.
CProperty* writeLookup(ComponentHandle h, uint32_t override) {
    CPropList* list = listManager().getList(h);
    return static_cast<CProperty*>(list->getPropertyForWrite(entryIndexOf(h), override));
}

// The buffer protocol: the size becomes length + 1 before the buffer is tested.
void copyOut(const std::string& text, char* buffer, size_t* pSize, const CProperty& p) {
    const size_t offered = *pSize;
    *pSize = text.size() + 1;
    if (!buffer) return;
    if (offered == 0 || offered < text.size() + 1) throw EInputBufferTooSmall::forComponent(p.name());
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

} // namespace

extern "C" {

QXPROP_API int qxPropListRegisterProp(ComponentHandle hList, const char* name,
                                      unsigned int valueType, size_t valCount, int flags,
                                      const char* formatString, ComponentHandle* pHandle) {
    return QX_FRAME([&] {
        if (!name || !pHandle) throw EInvalidInputParameter();
        CPropList* list = listManager().getList(hList);
        std::unique_ptr<CProperty> p = CProperty::create(valueType, name, valCount,
                                                         static_cast<uint32_t>(flags), formatString);
        *pHandle = CPropList::registeredHandle(
            list->registerComponent(std::move(p), entryIndexOf(*pHandle)));
        return 0;
    });
}

QXPROP_API int qxPropGetVal(ComponentHandle h, ValArray* values, int index) {
    return QX_FRAME([&] {
        CProperty* p = readLookup(h);
        if (!values) throw EInvalidInputParameter();
        if (!p->tryGetSingleVal(*values, index)) p->getVal(*values, index);
        return 0;
    });
}

QXPROP_API int qxPropSetVal(ComponentHandle h, const ValArray* values, int index, int mode,
                            const TypedValue* sizes, size_t sizeCount, int64_t force) {
    return QX_FRAME([&](const FrameSite& site) {
        const uint32_t override = writeOverride(force);
        CProperty* p = writeLookup(h, override);
        if (!values) throw EInvalidInputParameter();
        if (mode == QXPROP_SETVAL_VALUES) {
            CProperty::LimitBreach breach;
            switch (p->trySetSingleVal(*values, index, breach)) {
            case CProperty::SingleWrite::Done: break;
            case CProperty::SingleWrite::Refused:
                return site.failComponent(CProperty::limitRefusalCode(breach), p->handle(),
                                          [&](LogRecord& line) { p->printLimitRefusal(line, breach); });
            case CProperty::SingleWrite::General: p->setVal(override, *values, index); break;
            }
        }
        else if (mode == QXPROP_SETVAL_BINARY)
            p->setBinaryData(override, *values, sizes, sizeCount, index);
        else
            throw EUnsupportedParameter();
        return 0;
    });
}

QXPROP_API int qxPropGetValAsBinaryData(ComponentHandle h, void* buffer, size_t bufferSize,
                                        int index) {
    return QX_FRAME([&] {
        readLookup(h)->getBinaryData(buffer, bufferSize, index);
        return 0;
    });
}

QXPROP_API int qxPropRemoveVal(ComponentHandle h, int index, int64_t force) {
    return QX_FRAME([&] {
        const uint32_t override = writeOverride(force);
        writeLookup(h, override)->removeVal(index, override);
        return 0;
    });
}

QXPROP_API int qxPropValidateVal(ComponentHandle h, const ValArray* values) {
    return QX_FRAME([&] {
        CProperty* p = readLookup(h);
        if (!values) throw EInvalidInputParameter();
        try {
            return p->validateVal(*values) ? 0 : static_cast<int>(PROPHANDLING_INVALID_PROP_VALUE);
        } catch (const EInvalidValue&) {
            return static_cast<int>(PROPHANDLING_INVALID_PROP_VALUE); // an answer, not a failure
        }
    });
}

QXPROP_API int qxPropGetValAsStringEx(ComponentHandle h, const char* format, char* buffer,
                                      size_t* pSize, int index) {
    return QX_FRAME([&] {
        CProperty* p = readLookup(h);
        if (!pSize) throw EInvalidInputParameter();
        copyOut(p->getValAsString(format, index), buffer, pSize, *p);
        return 0;
    });
}

QXPROP_API int qxPropGetValAsString(ComponentHandle h, const char* format, char* buffer,
                                    size_t size, int index) {
    return qxPropGetValAsStringEx(h, format, buffer, &size, index);
}

QXPROP_API int qxPropGetValArrayAsStringEx(ComponentHandle h, const char* format,
                                           const char* separator, char* buffer, size_t* pSize,
                                           int first, int last, int mode) {
    return QX_FRAME([&] {
        CProperty* p = readLookup(h);
        if (!pSize || first > last) throw EInvalidInputParameter();
        copyOut(p->getValArrayAsString(format, separator, first, last, mode), buffer, pSize, *p);
        return 0;
    });
}

QXPROP_API int qxPropGetValArrayAsString(ComponentHandle h, const char* format,
                                         const char* separator, char* buffer, size_t size,
                                         int first, int last, int mode) {
    return qxPropGetValArrayAsStringEx(h, format, separator, buffer, &size, first, last, mode);
}

} // extern "C"

extern "C" {

QXPROP_API int qxPropRegisterTranslationEntry(ComponentHandle h, const char* name, int64_t value,
                                              int64_t force) {
    return QX_FRAME([&] {
        if (!name) throw EInvalidInputParameter();
        writeLookup(h, writeOverride(force))->registerTranslationEntry(name, static_cast<uint64_t>(value));
        return 0;
    });
}

QXPROP_API int qxPropRemoveTranslationEntry(ComponentHandle h, const char* name, int64_t force) {
    return QX_FRAME([&] {
        if (!name) throw EInvalidInputParameter();
        CProperty* p = writeLookup(h, writeOverride(force));
        if (p->propShared().removeTranslationEntry(name, *p)) p->notifyChange(true, false, true, false);
        return 0;
    });
}

QXPROP_API int qxPropRemoveTranslationTable(ComponentHandle h, int64_t force) {
    return QX_FRAME([&] {
        CProperty* p = writeLookup(h, writeOverride(force));
        if (p->propShared().removeTranslationTable(*p)) p->notifyChange(true, false, true, false);
        return 0;
    });
}

QXPROP_API int qxPropGetTranslationTable(ComponentHandle h, ValArray* names, ValArray* values) {
    return QX_FRAME([&] {
        CProperty* p = readLookup(h);
        if (!names || !values) throw EInvalidInputParameter();
        const TranslationDict* dict = p->propShared().translations();
        if (!dict) return 0;
        const uint64_t n = dict->size();
        if (names->count != n || values->count != n)
            throw ESizeMismatch(strPrintf("Size mismatch! string rep size: %d, val rep size: %d, "
                                          "dictionary size: %d",
                                          static_cast<int>(names->count), static_cast<int>(values->count),
                                          static_cast<int>(n)));
        if (n > 0 && (!names->vals || !values->vals)) throw EInvalidInputParameter();
        auto* nameSlots = static_cast<uint64_t*>(names->vals);
        auto* valueSlots = static_cast<uint64_t*>(values->vals);
        for (uint64_t i = 0; i < n; ++i) {
            nameSlots[i] = reinterpret_cast<uintptr_t>((*dict)[i].name.c_str());
            valueSlots[i] = (*dict)[i].value;
        }
        return 0;
    });
}

} // extern "C"
