// The XML setting reader: import into a new list and update of an existing one.
#include "core/Exceptions.h"
#include "log/Log.h"
#include "platform/File.h"
#include "property/Property.h"
#include "setting/Setting.h"
#include "setting/SettingXML.h"
#include "setting/StoreFilter.h"
#include "setting/TreeAccess.h"
#include "setting/XmlText.h"
#include "tree/PropList.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace qx {

namespace {

constexpr const char* kStartFn = "qx::CSettingXML::OnStartElement";
constexpr const char* kEndFn = "qx::CSettingXML::OnEndElement";
constexpr const char* kBuildFn = "qx::CSettingXML::BuildAndRegisterPropList";
constexpr const char* kUpdateFn = "qx::CSetting::doFileUpdate";

// Base 10 with leading blanks and a sign; stops at the first non-digit; no digits read as 0.
// Values beyond 32 bits saturate.
int32_t readInt(const char* text) {
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t v = 0;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text++ - '0');
        if (v > (int64_t{1} << 31)) v = int64_t{1} << 31;
    }
    v = negative ? -v : v;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

constexpr uint64_t kMinSlotBudget = uint64_t{1} << 22;
constexpr size_t kReadChunk = size_t{1} << 20;

} // namespace

// ---- CSettingXML ------------------------------------------------------------------------------

CSettingXML::CSettingXML(const std::string& fileName, CPropList* targetList, uint32_t flags,
                         CPropList* parentList, uint16_t registerPosition, bool checkName,
                         uint64_t slotBudget)
    : rootSeen_(targetList == nullptr),
      checkName_(checkName),
      fileName_(fileName),
      currentList_(targetList),
      registerPosition_(registerPosition),
      parentList_(parentList),
      result_(targetList),
      flags_(flags),
      slotBudget_(slotBudget) {
    if (targetList) lists_.emplace_back(targetList);
    deletionsSeen_ = listDeletions();
}

CSettingXML::~CSettingXML() = default;

int CSettingXML::tagOf(const char* name) {
    static const char* const kTags[] = {"Property",    "PropList",  "Value",
                                        "ConstantsDictEntry", "TranslationDictEntry",
                                        "DocString",   "DisplayName"};
    for (int i = 0; i < 7; ++i)
        if (name[0] == kTags[i][0] && std::strcmp(name, kTags[i]) == 0) return i + 1;
    return ttUnknown;
}

int CSettingXML::GetTagType(const char* name) {
    anyElementSeen_ = true;
    const int tag = tagOf(name);
    if (tag == ttUnknown)
        writeWarning("%s: Unrecognized tag: %s.\n", "qx::CSettingXML::GetTagType", name);
    return tag;
}

void CSettingXML::OnXmlDecl(const XML_Char* /*version*/, const XML_Char* encoding, int /*standalone*/) {
    // Encoding names compare ignoring ASCII case.
    static constexpr std::string_view kLatin1 = "ISO-8859-1";
    latin1_ = encoding && std::strlen(encoding) == kLatin1.size() &&
              std::equal(kLatin1.begin(), kLatin1.end(), encoding, [](char a, char b) {
                  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
              });
}

uint32_t CSettingXML::store(const char* text, size_t length) {
    const size_t at = arena_.size();
    if (at + length + 1 > UINT32_MAX) throw std::bad_alloc();
    arena_.append(text, length);
    arena_.push_back('\0');
    return static_cast<uint32_t>(at);
}

void CSettingXML::OnStartElement(const XML_Char* name, const XML_Char** attrs) {
    if (failure_) return;
    try {
        // Names are recorded as tag types; only an unknown one is kept, for its warning.
        const auto tag = static_cast<uint8_t>(tagOf(name));
        Event e{Event::start, tag, tag == ttUnknown ? store(name, std::strlen(name)) : 0,
                static_cast<uint32_t>(attrOffsets_.size()), 0};
        for (size_t i = 0; attrs && attrs[i]; ++i) {
            attrOffsets_.push_back(store(attrs[i], std::strlen(attrs[i])));
            if (i % 2 == 0) ++e.attrCount;
        }
        events_.push_back(e);
        openTags_.push_back(tag);
    } catch (...) {
        // Exceptions must not cross the parser's C frames.
        failure_ = std::current_exception();
        StopParser();
    }
}

void CSettingXML::OnEndElement(const XML_Char* /*name*/) {
    if (failure_) return;
    try {
        // The parser checked that it closes the element opened last.
        events_.push_back({Event::end, openTags_.empty() ? uint8_t{ttUnknown} : openTags_.back(), 0, 0, 0});
        if (!openTags_.empty()) openTags_.pop_back();
    } catch (...) {
        failure_ = std::current_exception();
        StopParser();
    }
}

void CSettingXML::OnText(const XML_Char* text, int length) {
    // Only the texts of Value elements are read.
    if (failure_ || openTags_.empty() || openTags_.back() != ttValue || length <= 0) return;
    try {
        Event* last = events_.empty() ? nullptr : &events_.back();
        if (last && last->kind == Event::text && last->name + last->attrs + 1 == arena_.size()) {
            // The parser hands one text in pieces: they stay one text.
            arena_.pop_back();
            arena_.append(text, static_cast<size_t>(length));
            arena_.push_back('\0');
            if (arena_.size() > UINT32_MAX) throw std::bad_alloc();
            last->attrs += static_cast<uint32_t>(length);
            return;
        }
        events_.push_back({Event::text, 0, store(text, static_cast<size_t>(length)),
                           static_cast<uint32_t>(length), 0});
    } catch (...) {
        failure_ = std::current_exception();
        StopParser();
    }
}

void CSettingXML::apply() {
    const char* base = arena_.data();
    for (const Event& e : events_) {
        switch (e.kind) {
        case Event::start:
            attrScratch_.clear();
            for (uint32_t i = 0; i < 2 * e.attrCount; ++i)
                attrScratch_.push_back(base + attrOffsets_[e.attrs + i]);
            attrScratch_.push_back(nullptr);
            startElement(e.tag, base + e.name, attrScratch_.data());
            break;
        case Event::end:
            endElement(e.tag);
            break;
        case Event::text:
            appendText(base + e.name, e.attrs);
            break;
        }
        if (deletionsSeen_ != listDeletions()) checkLists();
    }
}

void CSettingXML::appendText(const char* text, size_t length) {
    if (pendingValueIndex_ >= 0) text_.append(text, length);
}

void CSettingXML::enterList(CPropList* list) {
    currentList_ = list;
    lists_.emplace_back(list);
}

void CSettingXML::checkLists() {
    deletionsSeen_ = listDeletions();
    if (lists_.empty()) return;
    if (!lists_[0].alive()) {
        writeWarning("%s: WARNING!!! The list was deleted while the setting '%s' was read into "
                     "it. Reading ends.\n",
                     kUpdateFn, fileName_.c_str());
        currentList_ = nullptr;
        throw EComponentIDInvalid("the list was deleted while the setting '" + fileName_ +
                                  "' was read into it");
    }
    size_t k = 1;
    while (k < lists_.size() && lists_[k].alive()) ++k;
    if (k == lists_.size()) return;
    // The lists from k down went away: their remaining elements are skipped, up to the end of
    // the outermost of them.
    listLost(kEndFn, 4);
    listSkipDepth_ += static_cast<uint32_t>(lists_.size() - k);
    lists_.resize(k);
    currentList_ = lists_.back().get();
    newProperty_.reset();
    currentIndex_ = 0xFFFF;
    pendingValueIndex_ = -1;
    pendingConstants_.clear();
    skipValues_ = false;
}

const char* CSettingXML::attr(const Attrs& attrs, const char* name) {
    // Most names differ in their first letter: a call of strcmp for each was a tenth of an import.
    for (const auto& [n, v] : attrs)
        if (n[0] == name[0] && std::strcmp(n, name) == 0) return v;
    return nullptr;
}

void CSettingXML::collectAttributes(const char** attrs) {
    attrs_.clear();
    size_t n = 0;
    while (attrs && attrs[2 * n]) ++n;
    if (latin1_) {
        attrStore_.resize(n);
        for (size_t i = 0; i < n; ++i) xmltext::utf8ToLatin1(attrs[2 * i + 1], attrStore_[i]);
    }
    for (size_t i = 0; i < n; ++i)
        attrs_.emplace_back(attrs[2 * i], latin1_ ? attrStore_[i].c_str() : attrs[2 * i + 1]);
}

bool CSettingXML::takeSlots(uint64_t count, const char* what, const std::string& name) {
    if (count <= slotBudget_ && count <= kMaxValCount) {
        slotBudget_ -= count;
        return true;
    }
    writeError("%s: ERROR! The setting asks for %llu more %s for '%s', more than a setting of its "
               "size may allocate. Skipped.\n",
               kStartFn, static_cast<unsigned long long>(count), what, name.c_str());
    return false;
}

void CSettingXML::listLost(const char* function, int place) {
    writeWarning("%s(%d): WARNING!!! Current list pointer just became invalid...\n", function, place);
}

bool CSettingXML::filteredOut(const Attrs& attrs, const std::string& name) const {
    const StoreFilter filter(flags_);
    if (!filter.filters()) return false;
    const char* stored = attr(attrs, "flags");
    if (!stored) {
        if (!(flags_ & sfSkipLayoutData))
            writeWarning("%s: WARNING! No flags stored in file for component %s( storageflags: %x). "
                         "Continue processing component.\n",
                         kStartFn, name.c_str(), flags_);
        return false;
    }
    return !filter.passes(static_cast<uint32_t>(readInt(stored)));
}

void CSettingXML::startElement(int tag, const char* name, const char** attrs) {
    if (ignoreDepth_ > 0) {
        ++ignoreDepth_;
        return;
    }
    anyElementSeen_ = true;
    if (tag == ttUnknown) {
        GetTagType(name); // its warning
        ignoreDepth_ = 1;
        return;
    }
    if (listSkipDepth_ > 0) {
        if (tag == ttPropList) ++listSkipDepth_;
        return;
    }
    if (tag != ttConstantsDictEntry) applyConstants();
    collectAttributes(attrs);
    switch (tag) {
    case ttProperty:
    case ttPropList: {
        const char* n = attr(attrs_, "name");
        const std::string compName = n ? n : "";
        if (tag == ttProperty)
            startProperty(attrs_, compName);
        else
            startPropList(attrs_, compName);
        break;
    }
    case ttDocString:
    case ttDisplayName:
        applyText(tag, attrs_);
        break;
    case ttValue:
        startValue(attrs_);
        break;
    default:
        dictEntry(tag, attrs_);
        break;
    }
}

void CSettingXML::startProperty(const Attrs& attrs, const std::string& name) {
    // Whatever the previous element selected is no target of this one.
    newProperty_.reset();
    currentIndex_ = 0xFFFF;
    skipValues_ = false;
    if (filteredOut(attrs, name) || !currentList_) return;
    const ComponentHandle h = currentList_->findComponent(name);
    if (h == kNoHandle) {
        if (!(flags_ & sfCreateMissing)) {
            writeWarning("%s: Property '%s' ignored while updating setting.\n", kStartFn, name.c_str());
            return;
        }
        const char* position = attr(attrs, "position");
        const uint16_t pos = position ? static_cast<uint16_t>(readInt(position)) : kPosAppend;
        const char* vt = attr(attrs, "valType");
        const int32_t valueType = vt ? readInt(vt) : vtString;
        if (!isValueType(static_cast<uint32_t>(valueType))) {
            writeError("%s: ERROR! Invalid value type %d for property '%s'. Skipped.\n", kStartFn,
                       valueType, name.c_str());
            return;
        }
        const int32_t size = std::max(readInt(attr(attrs, "size")), 0);
        if (!takeSlots(static_cast<uint64_t>(size), "values", name)) return;
        if (pos < kPosFirstFree && pos >= currentList_->entryCount() &&
            !takeSlots(2 * (pos + 1 - currentList_->entryCount()), "list entries", name))
            return;
        const char* flags = attr(attrs, "flags");
        const char* format = attr(attrs, "formatString");
        newProperty_ = CProperty::create(static_cast<uint32_t>(valueType), name,
                                         static_cast<uint64_t>(size),
                                         flags ? static_cast<uint32_t>(readInt(flags)) : kDefaultFlags,
                                         format ? format : "");
        currentIndex_ = pos;
        clearDictPending_ = false;
        return;
    }
    const uint16_t index = entryIndexOf(h);
    CComponent* c = currentList_->componentAt(index);
    if (c->shared().flags() & cfDisallowSerialize) {
        writeWarning("%s: WARNING! Component %s does specify the 'cfDisallowSerialize' flag. This "
                     "might be due to an old setting. Ignoring feature.\n",
                     kStartFn, name.c_str());
        return;
    }
    if (!c->isProperty()) {
        writeWarning("%s: WARNING! Component %s is no property but the setting stores one. "
                     "Ignored.\n",
                     kStartFn, name.c_str());
        return;
    }
    const char* def = attr(attrs, "default");
    if (def && readInt(def) != 0 && currentList_->derivedFrom()) {
        if (writer_)
            writer_->restoreDefault(*currentList_, index);
        else
            restoreEntryDefault(*currentList_, index, kWriteForced);
        skipValues_ = true;
    } else {
        currentIndex_ = index;
        clearDictPending_ = true;
    }
}

void CSettingXML::startPropList(const Attrs& attrs, const std::string& name) {
    if (filteredOut(attrs, name)) {
        listSkipDepth_ = 1;
        return;
    }
    if (!result_) {
        int32_t size = readInt(attr(attrs, "size"));
        if (size < 0 || static_cast<size_t>(size) > kMaxListEntries) {
            writeWarning("%s: WARNING! Invalid size %d of list '%s'. Using 0.\n", kStartFn, size,
                         name.c_str());
            size = 0;
        }
        if (!takeSlots(2 * static_cast<uint64_t>(size), "list entries", name)) size = 0;
        const char* flags = attr(attrs, "flags");
        auto* list = new CPropList(name, static_cast<size_t>(size),
                                   flags ? static_cast<uint32_t>(readInt(flags)) : kDefaultFlags);
        try {
            lists_.assign(1, ListRef(list));
        } catch (...) {
            delete list; // not yet known as the result, so nobody else would
            throw;
        }
        result_ = currentList_ = list;
        createdResult_ = true;
        try {
            if (const char* cd = attr(attrs, "contentDescriptor")) list->setContentDescriptor(cd);
            if (parentList_) parentList_->registerList(*list, registerPosition_);
        } catch (...) {
            result_ = currentList_ = nullptr;
            createdResult_ = false;
            const bool alive = lists_[0].alive();
            lists_.clear();
            if (alive) delete list;
            throw;
        }
        return;
    }
    if (!rootSeen_) {
        const char* cd = attr(attrs, "contentDescriptor");
        if (cd && result_->contentDescriptor() != cd)
            throw EIncompatibleComponents(strPrintf(
                "List '%s' defines a type descriptor of '%s' while the setting defines one of type '%s'",
                result_->name().c_str(), result_->contentDescriptor().c_str(), cd));
        if (!cd && checkName_ && name != result_->name()) throw ECantAccessData(fileName_);
        rootSeen_ = true;
        return;
    }
    if (!currentList_) {
        listSkipDepth_ = 1;
        return;
    }
    const ComponentHandle h = currentList_->findComponent(name);
    if (h != kNoHandle) {
        CComponent* c = currentList_->componentAt(entryIndexOf(h));
        if (c->isList()) {
            enterList(static_cast<CPropList*>(c));
        } else {
            // Its content cannot belong anywhere: skipped as a whole.
            listLost(kStartFn, 1);
            listSkipDepth_ = 1;
        }
        return;
    }
    if (!(flags_ & sfCreateMissing)) {
        listSkipDepth_ = 1;
        writeWarning("%s: List '%s' ignored while updating setting.\n", kStartFn, name.c_str());
        return;
    }
    if (CPropList* created = buildAndRegisterPropList(attrs, name)) {
        enterList(created);
    } else {
        listLost(kStartFn, 2);
        listSkipDepth_ = 1;
    }
}

CPropList* CSettingXML::buildAndRegisterPropList(const Attrs& attrs, const std::string& name) {
    const char* parent = attr(attrs, "parent");
    CPropList* list = nullptr;
    if ((flags_ & sfDeriveFromParent) && parent && std::strcmp(parent, "none") != 0) {
        // The nearest list of that name: below currentList, then below each list above it.
        for (const CPropList* l = currentList_; l && !list; l = l->owner()) {
            const ComponentHandle found = l->findComponentRecursive(
                parent, kFindSkipMethods | kFindSkipProperties, 0xFFFFFFFFu);
            if (found == kNoHandle) continue;
            CPropList* holder = listManager().findList(listIdOf(found));
            CComponent* base = holder ? holder->componentAt(entryIndexOf(found)) : nullptr;
            if (base && base->isList())
                list = CPropList::derive(static_cast<CPropList&>(*base), nullptr, name.c_str());
        }
    }
    if (!list) {
        int32_t size = readInt(attr(attrs, "size"));
        if (size < 0 || static_cast<size_t>(size) > kMaxListEntries ||
            !takeSlots(2 * static_cast<uint64_t>(size), "list entries", name))
            size = 0;
        const char* flags = attr(attrs, "flags");
        list = new CPropList(name, static_cast<size_t>(size),
                             flags ? static_cast<uint32_t>(readInt(flags)) : kDefaultFlags);
    }
    // The stored position when that entry is free: appending behind the list's empty entries
    // would move every nested list and make each round trip grow the list.
    uint16_t position = kPosAppend;
    if (const char* pos = attr(attrs, "position")) {
        const int32_t p = readInt(pos);
        if (p >= 0 && static_cast<size_t>(p) < currentList_->entryCount() &&
            !currentList_->componentAt(static_cast<size_t>(p)))
            position = static_cast<uint16_t>(p);
    }
    const ListRef made(list);
    try {
        currentList_->registerList(*list, position);
    } catch (const Eqx& e) {
        if (made.alive()) delete list;
        writeWarning("%s: Exception catched (%s/%d). Object deleted.\n", kBuildFn,
                     e.message().c_str(), e.code());
        throw;
    } catch (...) {
        if (made.alive()) delete list; // out of memory: still a list of its own, not in the tree
        throw;
    }
    // The registration notifies, and caller code may have deleted the new list at once.
    return made.alive() ? list : nullptr;
}

CProperty* CSettingXML::selectedProperty() {
    if (newProperty_) return newProperty_.get();
    if (currentIndex_ == 0xFFFF || !currentList_) return nullptr;
    if (currentIndex_ >= currentList_->entryCount() || !currentList_->componentAt(currentIndex_)) {
        // Caller code removed the property meanwhile: the rest of its element is skipped.
        currentIndex_ = 0xFFFF;
        return nullptr;
    }
    return &propertyForWrite(*currentList_, currentIndex_, kWriteForced);
}

void CSettingXML::applyText(int tag, const Attrs& attrs) {
    if (!(flags_ & (tag == ttDocString ? sfDocStrings : sfDisplayNames))) return;
    CComponent* target = selectedProperty();
    if (!target) target = currentList_;
    const char* value = attr(attrs, "value");
    if (!target || !value || target->shared().client() != target) return;
    if (tag == ttDocString)
        target->setDocumentation(value);
    else
        target->setDisplayName(value);
}

void CSettingXML::writeValue(const char* text, int32_t index) {
    if (writer_) {
        // The writer takes the entry as it is: any copy on write is its own.
        if (currentIndex_ != 0xFFFF && currentList_ && currentIndex_ < currentList_->entryCount() &&
            currentList_->componentAt(currentIndex_))
            writer_->writeValue(*currentList_, currentIndex_, text, index);
        return;
    }
    if (CProperty* p = selectedProperty())
        assignPropValChecked(*p, text, index);
    else
        writeError("%s(%d): Invalid property pointer detected while expecting to write "
                   "value '%s' at index %d.\n",
                   kEndFn, 1, text, index);
}

void CSettingXML::startValue(const Attrs& attrs) {
    if (skipValues_ || (flags_ & sfSkipValues)) return;
    CProperty* p = writer_ ? nullptr : selectedProperty();
    if (writer_ && currentIndex_ != 0xFFFF && currentList_ && currentIndex_ < currentList_->entryCount()) {
        CComponent* c = currentList_->componentAt(currentIndex_);
        if (c && c->isProperty()) p = static_cast<CProperty*>(c);
    }
    const char* index = attr(attrs, "index");
    if (!p || !index) return;
    const int32_t i = readInt(index);
    if (static_cast<uint32_t>(i) >= p->maxValCount()) {
        writeWarning("%s: Detected invalid(too large) value index(%d, max: %d) for property '%s'. "
                     "Skipped.\n",
                     kStartFn, i, static_cast<int>(p->maxValCount() - 1), p->name().c_str());
        return;
    }
    const uint64_t at = static_cast<uint32_t>(i);
    if (at >= p->valCount() && !takeSlots(at + 1 - p->valCount(), "values", p->name())) return;
    if (const char* val = attr(attrs, "val")) {
        writeValue(val, i);
    } else {
        pendingValueIndex_ = i;
        text_.clear();
    }
}

void CSettingXML::dictEntry(int tag, const Attrs& attrs) {
    if (skipValues_ || writer_) return; // a writer's update takes values only
    CProperty* p = selectedProperty();
    if (!p || p->shared().client() != p) return;
    const char* key = attr(attrs, "key");
    const char* value = attr(attrs, "value");
    if (!key || !value) {
        writeError("%s: ERROR! Detected invalid translation dict entry for element '%s'.\n",
                   kStartFn, p->name().c_str());
        return;
    }
    if (tag == ttTranslationDictEntry) {
        if (!(flags_ & sfTranslationDicts)) return;
        std::vector<uint64_t> vals;
        p->parseText(value, vals);
        if (clearDictPending_) {
            clearDictPending_ = false;
            if (p->propShared().removeTranslationTable(*p)) {
                CComponentWatch watch(p);
                p->notifyChange(true, false, true, false);
                if (!watch.alive()) return;
            }
        }
        if (vals.empty()) {
            writeError("%s: ERROR! Detected invalid translation dict entry for element '%s'.\n",
                       kStartFn, p->name().c_str());
            return;
        }
        try {
            p->registerTranslationEntry(key, vals[0]);
        } catch (const EComponent& e) {
            logValueRefused(kStartFn, *p, e);
        }
        return;
    }
    if (!(flags_ & sfConstantsDicts)) return;
    static const char* const kNames[] = {"Max", "Min", "Inc", "Default", "MaxBinaryBufferSize"};
    int32_t k = 0;
    bool named = false;
    for (int n = 0; n < 5 && !named; ++n)
        if (std::strcmp(key, kNames[n]) == 0) {
            k = -(n + 1);
            named = true;
        }
    if (!named) k = readInt(key);
    pendingConstants_.emplace_back(k, value);
}

void CSettingXML::applyConstants() {
    if (pendingConstants_.empty()) return;
    std::vector<std::pair<int32_t, std::string>> pending;
    pending.swap(pendingConstants_);
    if (CProperty* p = selectedProperty()) applyStoredLimits(*p, pending, kStartFn);
}

void CSettingXML::endElement(int tag) {
    if (ignoreDepth_ > 0) {
        --ignoreDepth_;
        return;
    }
    if (listSkipDepth_ > 0) {
        // Only the skipped lists' own ends count; everything inside them was never started.
        if (tag == ttPropList) --listSkipDepth_;
        return;
    }
    switch (tag) {
    case ttProperty:
        applyConstants();
        if (newProperty_ && currentList_) {
            try {
                currentList_->registerComponent(std::move(newProperty_), currentIndex_);
            } catch (const Eqx& e) {
                writeWarning("%s: Exception catched (%s/%d). Object deleted.\n", kEndFn,
                             e.message().c_str(), e.code());
                newProperty_.reset();
                throw;
            }
        }
        newProperty_.reset();
        currentIndex_ = 0xFFFF;
        break;
    case ttPropList:
        if (lists_.size() > 1) {
            lists_.pop_back();
            currentList_ = lists_.back().get();
        }
        break;
    case ttValue:
        if (pendingValueIndex_ >= 0) {
            const int32_t index = pendingValueIndex_;
            pendingValueIndex_ = -1;
            std::string text;
            text.swap(text_);
            if (latin1_) {
                std::string mapped;
                xmltext::utf8ToLatin1(text, mapped);
                text.swap(mapped);
            }
            writeValue(text.c_str(), index);
        }
        break;
    default:
        break;
    }
}

// ---- CSetting ---------------------------------------------------------------------------------

CPropList* CSetting::doFileUpdate(const std::string& name, CPropList* targetList, uint32_t flags,
                                  CPropList* parentList, uint16_t registerPosition,
                                  bool checkName, SettingValueWriter* writer) {
    if (flags & sfRawRegistryPath) throw EUnsupportedParameter();
    const std::string path = settingFileName(name);
    // A regular file only, opened without waiting: a FIFO would block here with the lock held.
    platform::InputFile file;
    if (const platform::FileReadResult r = file.open(path); r != platform::FileReadResult::Ok) {
        if (r != platform::FileReadResult::Missing)
            writeError("%s: ERROR!!! Setting file %s not read: %s.\n", kUpdateFn, path.c_str(),
                       platform::fileReadResultText(r));
        throw ECantAccessData(name);
    }
    const uint64_t size = file.size();

    CSettingXML xml(name, targetList, flags, parentList, registerPosition, checkName,
                    std::max(kMinSlotBudget, size));
    if (!xml.Create()) throw std::bad_alloc();
    if (targetList) xml.setValueWriter(writer);
    bool ok = true;
    if (size > 0) {
        // Piece by piece: the file need not sit in memory as a whole.
        for (;;) {
            void* buffer = xml.GetBuffer(static_cast<int>(kReadChunk));
            if (!buffer) throw std::bad_alloc();
            const long long got = file.read(buffer, kReadChunk);
            if (got < 0) throw ECantAccessData(name);
            const size_t n = static_cast<size_t>(got);
            const bool last = n < kReadChunk;
            ok = xml.ParseBuffer(static_cast<int>(n), last);
            if (!ok || last) break;
        }
    }
    if (xml.failure()) std::rethrow_exception(xml.failure());
    if (!ok) {
        // Nothing of a document that did not parse whole is applied.
        const std::string where = strPrintf("%s: line %lu, column %lu: %s", path.c_str(), xml.GetLine(),
                                            xml.GetColumn(), xml.GetErrorString());
        writeError("%s: ERROR!!! XML error: %d(%s).\n", kUpdateFn, xml.GetErrorCode(), where.c_str());
        throw EInvalidFileContent(name, where);
    }
    try {
        xml.apply();
    } catch (...) {
        // The caller gets no handle of a list made by a failed import: it goes again.
        if (!targetList && xml.resultAlive()) delete xml.result();
        throw;
    }
    if (!xml.anyElementSeen() || !xml.result()) throw EInvalidFileContent(name);
    if (!xml.resultAlive()) throw EComponentIDInvalid("the list was deleted while the setting was read");
    return xml.result();
}

bool CSetting::fileSettingExists(const std::string& name) {
    return platform::regularFileReadable(settingFileName(name));
}

std::string CSetting::fileContentDescriptor(const std::string& name) {
    platform::InputFile file;
    if (const platform::FileReadResult r = file.open(settingFileName(name)); r != platform::FileReadResult::Ok) {
        if (r != platform::FileReadResult::Missing)
            writeError("%s: ERROR!!! Setting file %s not read: %s.\n", "qx::CSetting::getContentDescriptor",
                       settingFileName(name).c_str(), platform::fileReadResultText(r));
        throw ECantAccessData(name);
    }
    static constexpr std::string_view kWord = "contentDescriptor";
    // The descriptor sits on the root element's line near the start; a file that does not show
    // it within this much is not read any further.
    static constexpr size_t kScanLimit = size_t{1} << 20;
    std::string line;
    char chunk[4096];
    size_t chunkAt = 0, chunkEnd = 0, scanned = 0;
    bool atEnd = false;
    while (!atEnd) {
        line.clear();
        // One line, up to the scan limit.
        for (;;) {
            if (chunkAt == chunkEnd) {
                if (scanned >= kScanLimit) {
                    line.clear(); // a line cut short could show half a descriptor
                    atEnd = true;
                    break;
                }
                const long long n = file.read(chunk, sizeof chunk);
                if (n <= 0) {
                    atEnd = true;
                    break;
                }
                chunkAt = 0;
                chunkEnd = static_cast<size_t>(n);
                scanned += chunkEnd;
            }
            const char* nl = static_cast<const char*>(std::memchr(chunk + chunkAt, '\n', chunkEnd - chunkAt));
            const size_t stop = nl ? static_cast<size_t>(nl - chunk) + 1 : chunkEnd;
            line.append(chunk + chunkAt, stop - chunkAt);
            chunkAt = stop;
            if (nl) break;
        }
        if (line.empty() && atEnd) break;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // The attribute, not the word inside some other text; only up to the root element's
        // start tag, so that stored values cannot pose as the descriptor.
        const size_t at = line.find("contentDescriptor=\"");
        if (at != std::string::npos) {
            const size_t begin = at + kWord.size() + 2;
            const size_t end = line.find('"', begin);
            return xmltext::unescape(std::string_view(line).substr(
                begin, end == std::string::npos ? std::string::npos : end - begin));
        }
        if (line.find("<PropList") != std::string::npos) break;
    }
    throw EIncompatibleComponents(
        strPrintf("No content descriptor detected in setting '%s'", name.c_str()));
}

} // namespace qx
