// The requests of the live view, each run in the frame as an export is, and the events of watch.
#include "inspect/Json.h"
#include "inspect/Protocol.h"

#include "core/ErrorCodes.h"
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "interface/Method.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "property/Property.h"
#include "setting/Setting.h"
#include "tree/ListRef.h"
#include "tree/PropListManager.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace qx::inspect {

namespace {

// A failure of a request: the code and the library's text.
struct Refusal {
    int code;
    std::string message;
};

// Runs body under the component-access lock like an export: a failure is logged by the frame
// and comes back as the code with the exception's own text.
template <class Body>
bool inFrame(const char* name, int line, Refusal& refusal, Body&& body) noexcept {
    CompLockGuard lock;
    try {
        body();
        return true;
    } catch (const Eqx& e) {
        refusal.code = frameFailure(e, name, line);
        try {
            refusal.message = e.message();
        } catch (...) {
        }
    } catch (const std::out_of_range&) {
        refusal.code = frameFailure(name, line);
        refusal.message = "no component at this handle: the index is beyond the list's entries";
    } catch (...) {
        refusal.code = frameFailure(name, line);
        refusal.message = errorCodeName(refusal.code);
    }
    return false;
}
#define QX_INSPECT_FRAME(refusal, ...) inFrame(op, __LINE__, refusal, __VA_ARGS__)

// ---- component lookup ---------------------------------------------------------------------------

ComponentHandle handleOf(const CComponent& c) {
    if (c.isList()) return static_cast<const CPropList&>(c).ownHandle();
    return c.entryHandle();
}

// Ownerless lists, by ID. The lists are found by walking IDs until all were seen.
template <class Fn>
void forEachTopList(Fn&& fn) {
    CPropListManager& m = listManager();
    size_t seen = 0;
    const size_t total = m.listCount();
    for (uint32_t id = 0; id < 0xFFFF && seen < total; ++id) {
        CPropList* l = m.findList(static_cast<uint16_t>(id));
        if (!l) continue;
        ++seen;
        if (!l->owner() && !fn(*l)) return;
    }
}

// What a request names: the component and the entry it sits in. In a derived list the entry
// may still refer to the base's component, so the entry, not the component's owner, decides
// where a write goes and what the derived state is.
struct Target {
    CComponent* c;
    CPropList* list; // null for a top-level list
    uint16_t index;
    CComponent* operator->() const { return c; }
};

// A method by its name without the signature ("Configure" for "Configure@Iifs", as the page
// shows it), when no other method of the list has that name.
ComponentHandle findMethodByShortName(const CPropList& list, const std::string& name) {
    ComponentHandle found = kNoHandle;
    for (size_t i = 0; i < list.entryCount(); ++i) {
        const CComponent* c = list.componentAt(i);
        if (!c || !c->isMethod()) continue;
        const std::string& full = c->name();
        if (full.size() <= name.size() || full[name.size()] != '@' || full.compare(0, name.size(), name) != 0)
            continue;
        if (found != kNoHandle) return kNoHandle; // ambiguous: only the full name will do
        found = list.entryHandle(static_cast<uint16_t>(i));
    }
    return found;
}

// "List/Sub/Property": a top-level list by name, then components by name.
Target resolvePath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
        if (!part.empty()) parts.push_back(part);
    if (parts.empty()) throw EInvalidInputParameter("empty path");
    Target t{nullptr, nullptr, kNoIndex};
    forEachTopList([&](CPropList& l) {
        if (l.name() != parts[0]) return true;
        t.c = &l;
        return false;
    });
    if (!t.c) throw EComponentNotFound(parts[0], "of top-level lists");
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!t.c->isList()) throw ENotAList(t.c->name());
        auto* list = static_cast<CPropList*>(t.c);
        ComponentHandle h = list->findComponent(parts[i]);
        if (h == kNoHandle) h = findMethodByShortName(*list, parts[i]);
        if (h == kNoHandle) h = list->findComponent(parts[i], true); // raises the usual refusal
        t = Target{list->componentAt(entryIndexOf(h)), list, entryIndexOf(h)};
    }
    return t;
}

Target resolveHandle(ComponentHandle h) {
    CPropListManager& m = listManager();
    CPropList* list = m.getList(h);
    const auto index = entryIndexOf(h);
    if (index == 0xFFFF) return Target{list, list->owner(), list->entryIndex()};
    return Target{m.getComponent(list, index), list, index};
}

// The component named by a request's "handle" or "path".
Target target(const JsonValue& req) {
    if (const JsonValue* h = req.find("handle")) {
        const std::optional<int64_t> v = h->asInt();
        if (!v || *v < 0 || *v > 0xFFFFFFFFll)
            throw EInvalidInputParameter("'handle' must be a number from 0 to 4294967295");
        return resolveHandle(static_cast<ComponentHandle>(*v));
    }
    if (const JsonValue* p = req.find("path"); p && p->isString()) return resolvePath(p->text());
    throw EInvalidInputParameter("the request needs a 'handle' or a 'path'");
}

CProperty& asProperty(const Target& t) {
    if (!t->isProperty()) throw ENotAProperty(t->name());
    return *static_cast<CProperty*>(t.c);
}
CPropList& asList(const Target& t) {
    if (!t->isList()) throw ENotAList(t->name());
    return *static_cast<CPropList*>(t.c);
}

int64_t intMember(const JsonValue& req, const char* name, int64_t fallback) {
    const JsonValue* v = req.find(name);
    if (!v) return fallback;
    if (v->isBool()) return v->asBool() ? 1 : 0;
    const std::optional<int64_t> i = v->asInt();
    if (!i) throw EInvalidInputParameter(std::string("'") + name + "' must be an integer");
    return *i;
}

// ---- describing components ------------------------------------------------------------------------

JsonValue text(const std::string& s) { return JsonValue::string(s); }
JsonValue num(int64_t v) { return JsonValue::number(std::to_string(v)); }
JsonValue flag(bool b) { return JsonValue::boolean(b); }

JsonValue flagNames(uint32_t flags) {
    JsonValue a = JsonValue::array();
    const std::string names = flagsToText(flags, "|");
    std::string part;
    std::istringstream in(names);
    while (std::getline(in, part, '|'))
        if (!part.empty()) a.push(text(part));
    return a;
}

// The stored values as texts (names for dictionary properties), without running a read callback.
JsonValue storedValues(CProperty& p, bool& cut) {
    JsonValue values = JsonValue::array();
    const uint64_t n = std::min<uint64_t>(p.valCount(), kMaxValuesShown);
    cut = p.valCount() > n;
    std::string out;
    for (uint64_t i = 0; i < n; ++i) {
        p.valAsString(out, nullptr, static_cast<int32_t>(i));
        values.push(text(out));
    }
    return values;
}

void describeProperty(CProperty& p, JsonValue& node) {
    node.set("type", text(valueTypeRow(p.valueType()).name));
    node.set("count", num(static_cast<int64_t>(p.valCount())));
    node.set("maxCount", num(p.maxValCount()));
    node.set("format", text(p.formatString()));
    const bool readCallback = p.readCallback() != nullptr;
    node.set("readCallback", flag(readCallback));
    if (!readCallback) {
        bool cut = false;
        node.set("values", storedValues(p, cut));
        if (cut) node.set("valuesCut", flag(true));
    }
    const CPropertySharedData& sd = p.propShared();
    if (const ConstantsDict* limits = sd.constants(); limits && !limits->empty()) {
        JsonValue l = JsonValue::object();
        static const struct {
            int32_t key;
            const char* name;
        } kKeys[] = {{kLimitMin, "min"}, {kLimitMax, "max"}, {kLimitInc, "inc"},
                     {kLimitDefault, "default"}, {kLimitMaxBinaryBufferSize, "maxBinary"}};
        for (const auto& k : kKeys)
            if (const uint64_t* v = limits->find(k.key))
                l.set(k.name, text(valToString(p.valueType(), *v)));
        node.set("limits", std::move(l));
    }
    if (const TranslationDict* dict = sd.translations()) {
        JsonValue d = JsonValue::array();
        for (const TranslationEntry& e : *dict) {
            JsonValue entry = JsonValue::object();
            entry.set("name", text(e.name));
            entry.set("value", text(valToString(p.valueType(), e.value)));
            d.push(std::move(entry));
        }
        node.set("dict", std::move(d));
    }
}

// One node: what every component has, plus the kind's own parts. list and index: the entry the
// component sits in (its derived state is the entry's).
JsonValue describe(CComponent& c, const CPropList* list, size_t index) {
    JsonValue node = JsonValue::object();
    // An entry of a derived list that still refers to the base's component has the derived
    // list's handle; its changes are reported with the base's ("source").
    const bool lent = list && !c.isList() && c.owner() != list;
    node.set("handle", num(lent ? list->entryHandle(static_cast<uint16_t>(index)) : handleOf(c)));
    if (lent) node.set("source", num(handleOf(c)));
    node.set("name", text(c.name()));
    const char* kind = c.isList() ? "list" : c.isMethod() ? "method" : "property";
    node.set("kind", text(kind));
    node.set("typeText", text(componentTypeToText(c.type())));
    const CComponentSharedData& sd = c.shared();
    const uint32_t flags = list ? list->effectiveFlags(index) : sd.flags();
    node.set("flagBits", num(flags));
    node.set("flags", flagNames(flags));
    node.set("visibility", text(visibilityToText(sd.visibility())));
    node.set("representation", text(representationToText(sd.representation())));
    if (!sd.displayName().empty()) node.set("displayName", text(sd.displayName()));
    if (!sd.documentation().empty()) node.set("doc", text(sd.documentation()));
    if (list && list->derivedFrom() && !c.isList()) {
        // An entry still taken from the base list is shared; one of the list's own overrides.
        JsonValue d = JsonValue::object();
        d.set("shared", flag(c.owner() != list));
        d.set("default", flag(list->isEntryDefault(static_cast<uint16_t>(index))));
        node.set("derived", std::move(d));
    }
    if (c.isList()) {
        const auto& l = static_cast<const CPropList&>(c);
        if (c.owner()) node.set("entry", num(c.entryHandle()));
        if (l.derivedFrom()) node.set("derivedFrom", num(l.derivedFrom()->ownHandle()));
    } else if (c.isMethod()) {
        node.set("signature", text(static_cast<CMethod&>(c).signature()));
    } else {
        describeProperty(static_cast<CProperty&>(c), node);
    }
    return node;
}

// The tree below the requested component, one list per lock hold: no hold is longer than one
// list's entries, whatever the size of the tree.
constexpr size_t kMaxTreeNodes = 500000;

bool buildTree(const char* op, const JsonValue& req, JsonValue& result, Refusal& refusal) {
    std::vector<uint16_t> pending; // lists whose entries are still to be read
    std::unordered_map<uint16_t, JsonValue> children;
    JsonValue roots = JsonValue::array();
    const bool whole = !req.find("handle") && !req.find("path");
    const bool ok = QX_INSPECT_FRAME(refusal, [&] {
        if (whole) {
            forEachTopList([&](CPropList& l) {
                roots.push(describe(l, nullptr, 0));
                pending.push_back(l.listID());
                return true;
            });
            return;
        }
        const Target t = target(req);
        roots.push(describe(*t.c, t.list, t.index));
        if (t->isList()) pending.push_back(static_cast<CPropList*>(t.c)->listID());
    });
    if (!ok) return false;
    size_t nodes = roots.items().size();
    bool cut = false;
    for (size_t next = 0; next < pending.size(); ++next) {
        const uint16_t id = pending[next];
        JsonValue entries = JsonValue::array();
        const bool listOk = QX_INSPECT_FRAME(refusal, [&] {
            CPropList* l = listManager().findList(id);
            if (!l) return; // deleted between two holds: its entries are gone with it
            for (size_t i = 0; i < l->entryCount(); ++i) {
                CComponent* c = l->componentAt(i);
                if (!c) continue;
                if (++nodes > kMaxTreeNodes) {
                    cut = true;
                    return;
                }
                entries.push(describe(*c, l, i));
                if (c->isList()) pending.push_back(static_cast<CPropList*>(c)->listID());
            }
        });
        if (!listOk) return false;
        children[id] = std::move(entries);
        if (cut) break;
    }
    // Assemble: each list node takes the entries read for its ID.
    struct Fill {
        std::unordered_map<uint16_t, JsonValue>& children;
        void operator()(JsonValue& node) {
            const JsonValue* kind = node.find("kind");
            if (!kind || kind->text() != "list") return;
            const uint16_t id = static_cast<uint16_t>(*node.find("handle")->asInt() >> 16);
            auto it = children.find(id);
            if (it == children.end()) return;
            JsonValue entries = std::move(it->second);
            children.erase(it); // a list appears once; this also ends any cycle
            for (JsonValue& e : entries.items()) (*this)(e);
            node.set("children", std::move(entries));
        }
    } fill{children};
    for (JsonValue& r : roots.items()) fill(r);
    result.set("lists", std::move(roots));
    if (cut) result.set("cut", flag(true));
    return true;
}

// ---- the other requests -----------------------------------------------------------------------------

std::vector<std::string> valueTexts(const JsonValue& req) {
    const JsonValue* v = req.find("values");
    std::vector<JsonValue> one;
    if (!v) {
        v = req.find("value");
        if (!v) throw EInvalidInputParameter("'set' needs 'values' (an array) or 'value'");
        one.push_back(*v);
    }
    const std::vector<JsonValue>& items = one.empty() ? v->items() : one;
    if (one.empty() && !v->isArray()) throw EInvalidInputParameter("'values' must be an array");
    if (items.empty()) throw EInvalidInputParameter("'values' is empty");
    std::vector<std::string> texts;
    for (const JsonValue& item : items) {
        if (item.isString() || item.isNumber()) texts.push_back(item.text());
        else if (item.isBool()) texts.push_back(item.asBool() ? "1" : "0");
        else throw EInvalidInputParameter("values must be texts or numbers");
    }
    return texts;
}

// Writes texts from index on into the property at entry of list through the write path of
// qxPropSetVal (write rights, copy on write, the write callback or validation method,
// dictionary, rounding to the step, the range), as a C caller with values of the property's own
// type would: numbers and dictionary names become its values first, so that a callback judging
// typed values sees typed values. Texts stay texts for string properties, and where nothing
// could be read from them (the text path then refuses them with its own words).
CProperty& writeTexts(CPropList& list, uint16_t entry, const std::vector<std::string>& texts,
                      int32_t index, uint32_t override) {
    auto* p = static_cast<CProperty*>(list.getPropertyForWrite(entry, override));
    std::vector<uint64_t> slots;
    for (const std::string& t : texts) slots.push_back(reinterpret_cast<uintptr_t>(t.c_str()));
    const ValArray asTexts{vtString, 0, slots.size(), slots.data()};
    if (p->valueType() != vtString) {
        const std::vector<uint64_t> vals = p->valuesFromTexts(asTexts);
        if (!vals.empty()) {
            p->setVal(override, ValArray{p->valueType(), 0, vals.size(), const_cast<uint64_t*>(vals.data())}, index);
            return *p;
        }
    }
    p->setVal(override, asTexts, index);
    return *p;
}

// Whether the property already holds text at index, so that writing it would change nothing.
bool holdsText(CProperty& p, const char* text, int32_t index) {
    uint64_t slot = reinterpret_cast<uintptr_t>(text);
    const ValArray asText{vtString, 0, 1, &slot};
    if (p.valueType() == vtString) return p.valCmp(vtString, &slot, 1, static_cast<uint64_t>(index)) == 0;
    try {
        const std::vector<uint64_t> vals = p.valuesFromTexts(asText);
        return !vals.empty() &&
               p.valCmp(p.valueType(), vals.data(), vals.size(), static_cast<uint64_t>(index)) == 0;
    } catch (const Eqx&) {
        return false; // the write says what is wrong with it
    }
}

// "Sub/Property" of the entry below root, for refusals.
std::string entryPath(const CPropList& root, const CPropList& list, uint16_t index) {
    std::string path;
    if (const CComponent* c = list.componentAt(index)) path = c->name();
    for (const CPropList* l = &list; l && l != &root; l = l->owner()) path = l->name() + "/" + path;
    return path;
}

// The value writes of a load: each through the set path, what was there before remembered, so
// that a refusal can put back every write made before it.
class LoadWriter final : public SettingValueWriter {
public:
    LoadWriter(CPropList& root, uint32_t override) : root_(root), override_(override) {}

    void writeValue(CPropList& list, uint16_t index, const char* text, int32_t valueIndex) override {
        CComponent* c = list.componentAt(index);
        if (!c || !c->isProperty()) return;
        auto& p = static_cast<CProperty&>(*c);
        // The text as the setting readers take it (a string in its format's form, a combination
        // without flags), so that a dumped document loads back as it was.
        StoredText stored = readStoredText(p, text);
        // Nothing to write: unchanged read-only values of a dumped document pass, for one.
        if (stored.isNumber ? p.valCmp(p.valueType(), &stored.number, 1, static_cast<uint64_t>(valueIndex)) == 0
                            : holdsText(p, stored.text(), valueIndex))
            return;
        failedAt_ = entryPath(root_, list, index);
        remember(list, index);
        if (stored.isNumber) {
            auto* w = static_cast<CProperty*>(list.getPropertyForWrite(index, override_));
            w->setVal(override_, ValArray{w->valueType(), 0, 1, &stored.number}, valueIndex);
        } else {
            writeTexts(list, index, {stored.text()}, valueIndex, override_);
        }
        failedAt_.clear();
    }

    void restoreDefault(CPropList& list, uint16_t index) override {
        if (list.isEntryDefault(index)) return;
        failedAt_ = entryPath(root_, list, index);
        remember(list, index);
        list.restoreDefault(index, override_);
        failedAt_.clear();
    }

    const std::string& failedAt() const { return failedAt_; }

    // Every remembered entry gets its values back, last written first, forced.
    void putBack() noexcept {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            try {
                putBack(*it);
            } catch (...) {
                writeError("%s: ERROR!!! The values of '%s' could not be put back after a refused "
                           "load.\n",
                           "qx::inspect::load", it->path.c_str());
            }
        }
        saved_.clear();
    }

private:
    struct Saved {
        ListRef list;
        uint16_t index;
        std::string path;
        bool wasDefault; // an entry of a derived list that shared the base's property
        uint32_t type;
        std::vector<uint64_t> vals;
        std::vector<std::string> texts; // the values of a string property
    };

    void remember(CPropList& list, uint16_t index) {
        for (const Saved& s : saved_)
            if (s.list.get() == &list && s.index == index) return;
        auto& p = static_cast<CProperty&>(*list.componentAt(index));
        Saved s{ListRef(&list), index, failedAt_, list.derivedFrom() && list.isEntryDefault(index),
                p.valueType(), std::vector<uint64_t>(p.valCount()), {}};
        if (!s.vals.empty()) {
            ValArray all{s.type, 0, s.vals.size(), s.vals.data()};
            p.getVal(all, 0);
        }
        if (s.type == vtString) {
            for (uint64_t v : s.vals) s.texts.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
            for (size_t i = 0; i < s.texts.size(); ++i) s.vals[i] = reinterpret_cast<uintptr_t>(s.texts[i].c_str());
        }
        saved_.push_back(std::move(s));
    }

    static void putBack(const Saved& s) {
        if (!s.list.alive()) return; // caller code deleted it meanwhile
        CPropList& list = *s.list.get();
        if (s.index >= list.entryCount() || !list.componentAt(s.index)) return;
        if (s.wasDefault) {
            list.restoreDefault(s.index, kWriteForced);
            return;
        }
        auto* p = static_cast<CProperty*>(list.getPropertyForWrite(s.index, kWriteForced));
        if (!p->isProperty()) return;
        if (!s.vals.empty()) p->setVal(kWriteForced, ValArray{s.type, 0, s.vals.size(), const_cast<uint64_t*>(s.vals.data())}, 0);
        if (p->valCount() > s.vals.size()) p->resizeValArray(s.vals.size(), kWriteForced);
    }

    CPropList& root_;
    uint32_t override_;
    std::string failedAt_;
    std::vector<Saved> saved_;
};

// What a load leaves to the set path's writes: storage flags that would change limits,
// dictionaries, texts or the tree could not be put back after a refusal.
constexpr uint32_t kLoadRefusedFlags = sfRegistry | sfRawRegistryPath | sfTranslationDicts |
                                       sfCreateMissing | sfDocStrings | sfConstantsDicts |
                                       sfDeriveFromParent | sfDisplayNames;

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string tempSettingPath() {
    static std::atomic<unsigned> sequence{0};
    const std::string dir = platform::runtimeDir();
    if (dir.empty()) throw EInvalidInputParameter("no runtime folder for a temporary setting file");
    return dir + "/inspect-" + std::to_string(platform::processId()) + "-" +
           std::to_string(sequence.fetch_add(1)) + ".xml";
}

struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

bool runOp(const std::string& opName, const JsonValue& req, JsonValue& result, Session& session,
           Refusal& refusal) {
    // The frame's log lines name the request as an export would be named. Plain texts: the
    // thread may still answer while the program's static objects are destroyed.
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"hello", "qx::inspect::hello"},     {"tree", "qx::inspect::tree"},
        {"get", "qx::inspect::get"},         {"set", "qx::inspect::set"},
        {"restore", "qx::inspect::restore"}, {"call", "qx::inspect::call"},
        {"dump", "qx::inspect::dump"},       {"load", "qx::inspect::load"},
        {"watch", "qx::inspect::watch"},
    };
    const char* op = nullptr;
    for (const auto& [name, frameName] : kNames)
        if (opName == name) op = frameName;
    if (!op) {
        refusal = {PROPHANDLING_UNSUPPORTED_OPERATION, "unknown request '" + opName + "'"};
        writeError("%s: ERROR!!! %s.\n", "qx::inspect::answerRequest", refusal.message.c_str());
        return false;
    }
    if (opName == "hello") {
        result.set("pid", num(platform::processId()));
        result.set("protocol", num(kProtocolVersion));
        const platform::ModuleVersion v = platform::moduleVersion();
        result.set("version", text(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                   std::to_string(v.patch)));
        return true;
    }
    if (opName == "tree") return buildTree(op, req, result, refusal);
    if (opName == "watch") {
        const JsonValue* on = req.find("on");
        session.watching = !on || (on->isBool() && on->asBool());
        result.set("watching", flag(session.watching));
        return true;
    }
    if (opName == "get") {
        return QX_INSPECT_FRAME(refusal, [&] {
            CProperty& p = asProperty(target(req));
            JsonValue values = JsonValue::array();
            const uint64_t n = std::min<uint64_t>(p.valCount(), kMaxValuesShown);
            std::string out;
            // Through the read path of the C API: a read callback runs as it would there.
            for (uint64_t i = 0; i < n && i < p.valCount(); ++i) {
                p.valAsString(out, nullptr, static_cast<int32_t>(i));
                values.push(text(out));
            }
            result.set("handle", num(p.handle()));
            result.set("count", num(static_cast<int64_t>(p.valCount())));
            result.set("values", std::move(values));
            if (p.valCount() > n) result.set("valuesCut", flag(true));
        });
    }
    if (opName == "set") {
        return QX_INSPECT_FRAME(refusal, [&] {
            const std::vector<std::string> texts = valueTexts(req);
            const int64_t index = intMember(req, "index", 0);
            if (index < 0 || index > 0x7FFFFFFF) throw EInvalidInputParameter("bad 'index'");
            const uint32_t override = writeOverride(intMember(req, "force", 0));
            const Target t = target(req);
            if (!t->isProperty() || !t.list) throw ENotAProperty(t->name());
            // The write path of qxPropSetVal with texts: write rights, copy on write, the write
            // callback or validation method, dictionary, rounding to the step, the range.
            CProperty& p = writeTexts(*t.list, t.index, texts, static_cast<int32_t>(index), override);
            result.set("handle", num(p.handle()));
        });
    }
    if (opName == "restore") {
        return QX_INSPECT_FRAME(refusal, [&] {
            const uint32_t override = writeOverride(intMember(req, "force", 0));
            const Target t = target(req);
            if (!t.list) throw EInvalidInputParameter("a top-level list has no default");
            t.list->restoreDefault(t.index, override);
        });
    }
    if (opName == "call") {
        return QX_INSPECT_FRAME(refusal, [&] {
            const Target t = target(req);
            if (!t->isMethod() || !t.list) throw ENotAMethod(t->name());
            std::string args;
            std::string delimiters = " ";
            if (const JsonValue* a = req.find("args")) {
                if (a->isString()) {
                    args = a->text();
                } else if (a->isArray()) {
                    // Each argument whole, spaces included: a separator no text holds.
                    delimiters = "\x1f";
                    for (const JsonValue& item : a->items()) {
                        if (!item.isString() && !item.isNumber())
                            throw EInvalidInputParameter("arguments must be texts or numbers");
                        if (!args.empty()) args += '\x1f';
                        args += item.text();
                    }
                } else {
                    throw EInvalidInputParameter("'args' must be a text or an array");
                }
            }
            int64_t ret = 0;
            const ComponentHandle h = t.list->entryHandle(t.index);
            static_cast<CMethod*>(t.c)->invokeWithText(h, args.c_str(), delimiters.c_str(), &ret);
            result.set("result", num(ret));
        });
    }
    if (opName == "dump") {
        TempFile file{tempSettingPath()};
        const bool ok = QX_INSPECT_FRAME(refusal, [&] {
            CPropList& list = asList(target(req));
            const int64_t flags = intMember(req, "flags", 0);
            if (flags & sfRegistry) throw EUnsupportedParameter();
            CSetting::doFileExport(file.path, list, static_cast<uint32_t>(flags));
        });
        if (!ok) return false;
        std::ifstream in(file.path, std::ios::binary);
        std::ostringstream xml;
        xml << in.rdbuf();
        result.set("xml", text(xml.str()));
        return true;
    }
    // load
    const JsonValue* xml = req.find("xml");
    TempFile file;
    if (xml && xml->isString()) {
        file.path = tempSettingPath();
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out << xml->text();
        if (!out.flush()) {
            refusal = {PROPHANDLING_CANT_SERIALIZE_DATA, "cannot write the temporary setting file"};
            writeError("%s: ERROR!!! %s.\n", op, refusal.message.c_str());
            return false;
        }
    }
    std::string failedAt;
    const bool ok = QX_INSPECT_FRAME(refusal, [&] {
        if (!xml || !xml->isString()) throw EInvalidInputParameter("'load' needs 'xml' (a text)");
        CPropList& list = asList(target(req));
        const int64_t flags = intMember(req, "flags", 0);
        if (flags & kLoadRefusedFlags)
            throw EUnsupportedParameter("a load applies values only: flags " +
                                        std::to_string(flags & kLoadRefusedFlags) + " are refused");
        // All or nothing: the document is parsed whole before anything is written, each value
        // goes through the set path, and the first refusal puts back what was written before it.
        LoadWriter writer(list, writeOverride(intMember(req, "force", 0)));
        try {
            CSetting::doFileUpdate(file.path, &list, static_cast<uint32_t>(flags), nullptr,
                                   kPosAppend, true, &writer);
        } catch (...) {
            failedAt = writer.failedAt();
            writer.putBack();
            throw;
        }
    });
    if (!ok) {
        replaceAll(refusal.message, settingFileName(file.path), "the loaded document");
        replaceAll(refusal.message, file.path, "the loaded document");
        if (!failedAt.empty()) refusal.message = "'" + failedAt + "': " + refusal.message;
    }
    return ok;
}

std::string answerText(std::string_view idJson, bool ok, const JsonValue& result,
                       const Refusal& refusal) {
    std::string out = "{\"id\":";
    out += idJson.empty() ? std::string_view("null") : idJson;
    if (ok) {
        out += ",\"ok\":true,\"result\":";
        appendJson(out, result);
    } else {
        out += ",\"ok\":false,\"code\":" + std::to_string(refusal.code) + ",\"error\":";
        appendJsonString(out, errorCodeName(refusal.code));
        out += ",\"message\":";
        appendJsonString(out, refusal.message);
    }
    out += '}';
    return out;
}

} // namespace

std::string protocolError(std::string_view idJson, int code, const std::string& message) noexcept {
    try {
        writeError("%s: ERROR!!! %s.\n", "qx::inspect::answerRequest", message.c_str());
        return answerText(idJson, false, JsonValue(), Refusal{code, message});
    } catch (...) {
        return "{\"id\":null,\"ok\":false,\"code\":-2099}";
    }
}

std::string answerRequest(std::string_view line, Session& session) noexcept {
    try {
        std::string why;
        const std::optional<JsonValue> req = parseJson(line, why);
        if (!req) return protocolError("", PROPHANDLING_INVALID_INPUT_PARAMETER, "broken JSON: " + why);
        if (!req->isObject())
            return protocolError("", PROPHANDLING_INVALID_INPUT_PARAMETER, "a request is an object");
        std::string idJson;
        if (const JsonValue* id = req->find("id")) appendJson(idJson, *id);
        const JsonValue* op = req->find("op");
        if (!op || !op->isString())
            return protocolError(idJson, PROPHANDLING_INVALID_INPUT_PARAMETER,
                                 "a request needs 'op' (a text)");
        JsonValue result = JsonValue::object();
        Refusal refusal{0, {}};
        const bool ok = runOp(op->text(), *req, result, session, refusal);
        return answerText(idJson, ok, result, refusal);
    } catch (...) {
        return "{\"id\":null,\"ok\":false,\"code\":-2099,\"error\":\"PROPHANDLING_LAST_VALID_ERROR_CODE\","
               "\"message\":\"out of memory\"}";
    }
}

std::string changeEvent(CComponent& c, bool valueChanged, bool attributesChanged,
                        uint64_t seq) noexcept {
    try {
        std::string out = "{\"event\":\"change\",\"seq\":" + std::to_string(seq) +
                          ",\"handle\":" + std::to_string(handleOf(c)) + ",\"name\":";
        appendJsonString(out, c.name());
        out += ",\"value\":";
        out += valueChanged ? "true" : "false";
        out += ",\"attributes\":";
        out += attributesChanged ? "true" : "false";
        if (c.isProperty()) {
            auto& p = static_cast<CProperty&>(c);
            // Only stored values: a read callback is caller code, which a notification must not run.
            if (!p.readCallback() && p.isValid()) {
                bool cut = false;
                out += ",\"values\":";
                appendJson(out, storedValues(p, cut));
                if (cut) out += ",\"valuesCut\":true";
            }
            if (const CPropList* l = c.owner(); l && l->derivedFrom())
                out += l->isEntryDefault(c.entryIndex()) ? ",\"default\":true" : ",\"default\":false";
        }
        out += '}';
        return out;
    } catch (...) {
        return std::string();
    }
}

} // namespace qx::inspect
