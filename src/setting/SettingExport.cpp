// The XML setting writer.
#include "core/Exceptions.h"
#include "log/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Platform.h"
#include "property/Property.h"
#include "setting/Setting.h"
#include "setting/TreeAccess.h"
#include "setting/XmlText.h"
#include "tree/PropList.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

namespace qx {

std::string settingFileName(const std::string& name) {
    const size_t end = name.find_last_not_of("/\\");
    if (end == std::string::npos) return name; // no piece at all
    const size_t sep = name.find_last_of("/\\", end);
    const std::string_view last =
        std::string_view(name).substr(sep == std::string::npos ? 0 : sep + 1,
                                      end + 1 - (sep == std::string::npos ? 0 : sep + 1));
    // At least two non-empty pieces between the dots mean the name has an extension.
    int pieces = 0;
    size_t start = 0;
    while (start <= last.size()) {
        const size_t dot = std::min(last.find('.', start), last.size());
        if (dot > start) ++pieces;
        start = dot + 1;
    }
    return pieces >= 2 ? name : name + ".xml";
}

namespace {

using namespace xmltext;

constexpr const char* kExportFn = "qx::CSetting::doFileExport";

// Thrown when a text needs the single-byte declaration: the document is written again.
struct NeedsLatin1 {};

struct Version {
    int major, minor, release;
};

std::optional<Version> libraryVersion() {
    // The module's own file is located first, as its version belongs to that file.
    if (platform::moduleFileName().empty()) return std::nullopt;
    const platform::ModuleVersion v = platform::moduleVersion();
    return Version{static_cast<int>(v.major), static_cast<int>(v.minor), static_cast<int>(v.patch)};
}

void appendInt(std::string& out, int64_t value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

class Writer {
public:
    Writer(FILE* f, uint32_t flags, bool latin1) : f_(f), flags_(flags), latin1_(latin1) {
        buf_.reserve(4096);
    }

    void run(CPropList& root, const std::optional<Version>& version);

private:
    bool has(uint32_t flag) const { return (flags_ & flag) != 0; }

    // A text that must survive the file: control characters cannot, bytes that are not UTF-8
    // need the single-byte declaration.
    void check(std::string_view text, uint32_t classes, const CComponent& owner) {
        if (classes & kHasControl)
            throw ECantSerializeData(
                rawMessage, "A text of component '" + owner.name() +
                                "' contains a control character that an XML setting cannot hold");
        if ((classes & kHasHighByte) && !latin1_ && !isXmlUtf8(text)) throw NeedsLatin1{};
    }
    void attr(const char* prefix, std::string_view text, const CComponent& owner) {
        const uint32_t classes = classify(text);
        check(text, classes, owner);
        buf_ += prefix;
        appendAttribute(buf_, text, classes);
    }
    void flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            throw ECantAccessData(std::string("write failed"));
        buf_.clear();
    }
    void put(const char* text) { buf_ += text; }

    void texts(const CComponent& c) {
        const CComponentSharedData& sd = c.shared();
        if (has(sfDocStrings) && !sd.documentation().empty()) {
            attr("<DocString value=\"", sd.documentation(), c);
            put("\"></DocString>\n");
        }
        if (has(sfDisplayNames) && !sd.displayName().empty()) {
            attr("<DisplayName value=\"", sd.displayName(), c);
            put("\"></DisplayName>\n");
        }
    }

    void nestedStart(const char* tag, const CPropList& owner, uint16_t index, const CComponent& c);
    void property(CProperty& p);
    void value(int64_t index, const std::string& t, const CComponent& owner);

    FILE* f_;
    uint32_t flags_;
    bool latin1_;
    std::string buf_;
};

void Writer::nestedStart(const char* tag, const CPropList& owner, uint16_t index,
                         const CComponent& c) {
    put("<");
    put(tag);
    attr(" name=\"", c.name(), c);
    put("\" ");
    if (!has(sfNoDefaultState)) put(entryIsDefault(owner, index) ? "default=\"1\" " : "default=\"0\" ");
    const bool layout = !has(sfSkipLayoutData);
    const uint64_t size = c.isList() ? static_cast<const CPropList&>(c).entryCount()
                          : c.isProperty() ? static_cast<const CProperty&>(c).valCount()
                                           : 0;
    if (!layout && has(sfExtended) && c.isProperty()) {
        put("size=\"");
        appendInt(buf_, static_cast<int32_t>(size));
        put("\" ");
    }
    if (layout) {
        put("position=\"");
        appendInt(buf_, index);
        put("\" flags=\"");
        appendInt(buf_, static_cast<int32_t>(c.shared().flags()));
        put("\" ");
        if (!c.isMethod()) {
            put("size=\"");
            appendInt(buf_, static_cast<int32_t>(size));
            put("\" ");
        }
    }
    if (c.isList()) {
        const CPropList* base = static_cast<const CPropList&>(c).derivedFrom();
        if (base)
            attr("parent=\"", base->name(), c);
        else
            put("parent=\"none");
        put("\">\n");
    } else if (c.isProperty()) {
        const auto& p = static_cast<const CProperty&>(c);
        if (layout) {
            attr("formatString=\"", p.formatString(), c);
            put("\" ");
        }
        put("valType=\"");
        const uint32_t vt = p.valueType();
        appendInt(buf_, vt >= vtInt && vt <= vtInt64 ? vt : uint32_t{vtInt});
        put("\">\n");
    } else {
        put(">\n");
    }
}

void Writer::value(int64_t index, const std::string& t, const CComponent& owner) {
    const uint32_t classes = classify(t);
    check(t, classes, owner);
    put("<Value index=\"");
    appendInt(buf_, static_cast<int32_t>(index));
    if (classes & kHasMarkup) {
        put("\">");
        appendCData(buf_, t);
        put("</Value>\n");
    } else if (classes & (kHasTab | kHasLineFeed)) {
        put("\">");
        appendContent(buf_, t);
        put("</Value>\n");
    } else {
        put("\" val=\"");
        appendAttribute(buf_, t, classes);
        put("\"></Value>\n");
    }
}

void Writer::property(CProperty& p) {
    const CPropertySharedData& sd = p.propShared();
    const uint32_t vt = p.valueType();
    const char* format = p.formatString().c_str();
    const FormatArg arg = checkFormat(format, vt);
    if (has(sfTranslationDicts) && sd.translations()) {
        for (const TranslationEntry& e : *sd.translations()) {
            attr("<TranslationDictEntry key=\"", e.name, p);
            put("\" value=\"");
            attr("", valToString(vt, e.value, format, arg), p);
            put("\"></TranslationDictEntry>\n");
        }
    }
    if (has(sfConstantsDicts) && sd.constants() && !sd.constants()->empty()) {
        static const char* const kNames[] = {"Max", "Min", "Inc", "Default", "MaxBinaryBufferSize"};
        for (const auto& [key, v] : sd.constants()->entries()) {
            put("<ConstantsDictEntry key=\"");
            if (has(sfExtended) && key <= -1 && key >= -5)
                put(kNames[-key - 1]);
            else
                appendInt(buf_, key);
            put("\" value=\"");
            if (vt == vtString && key == kLimitMaxBinaryBufferSize)
                appendInt(buf_, static_cast<uint32_t>(v));
            else
                attr("", valToString(vt, v, format, arg), p);
            put("\"></ConstantsDictEntry>\n");
        }
    }
    if (!has(sfSkipValues)) {
        const uint64_t n = p.valCount();
        for (uint64_t i = 0; i < n; ++i) {
            value(static_cast<int64_t>(i), p.getValAsString(nullptr, static_cast<int32_t>(i)), p);
            if (buf_.size() > (1u << 16)) flush(); // a huge array need not sit in memory twice
        }
    }
    texts(p);
}

void Writer::run(CPropList& root, const std::optional<Version>& version) {
    put(latin1_ ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n"
                : "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
    put("<PropList ");
    const std::string& descriptor = root.contentDescriptor();
    if (!descriptor.empty()) {
        attr("contentDescriptor=\"", descriptor, root);
        put("\" ");
    }
    attr("name=\"", root.name(), root);
    put("\" ");
    if (!has(sfNoDefaultState)) put("default=\"0\" ");
    if (descriptor.empty() && !has(sfSkipLayoutData)) put("position=\"0\" ");
    if (!has(sfSkipLayoutData)) {
        uint32_t eff = root.shared().flags();
        if (root.owner()) eff = root.owner()->effectiveFlags(root.entryIndex());
        put("flags=\"");
        appendInt(buf_, static_cast<int32_t>(eff));
        put("\" size=\"");
        appendInt(buf_, static_cast<int32_t>(root.entryCount()));
        put("\" ");
    }
    if (const CPropList* base = root.derivedFrom())
        attr("parent=\"", base->name(), root);
    else
        put("parent=\"none");
    if (version) {
        put("\" versionMajor=\"");
        appendInt(buf_, version->major);
        put("\" versionMinor=\"");
        appendInt(buf_, version->minor);
        put("\" versionRelease=\"");
        appendInt(buf_, version->release);
    }
    put("\">\n");
    texts(root);
    flush();

    // Depth first without recursion: nesting depth is up to the caller.
    struct Level {
        CPropList* list;
        size_t next;
        bool invisible; // an enclosing entry carries cfInvisible
    };
    std::vector<Level> stack;
    stack.push_back({&root, 0, root.enclosedInvisible()});
    while (!stack.empty()) {
        Level& top = stack.back();
        CPropList& l = *top.list;
        if (top.next >= l.entryCount()) {
            stack.pop_back();
            if (!stack.empty()) put("</PropList>\n");
            continue;
        }
        const uint16_t i = static_cast<uint16_t>(top.next++);
        CComponent* c = l.componentAt(i);
        if (!c) continue;
        const uint32_t entryFlags = l.entryFlags(i);
        const uint32_t f = c->shared().flags() | entryFlags | (top.invisible ? cfInvisible : 0);
        const bool hidden = has(sfSkipInvisible) && (f & cfInvisible);
        if (c->isMethod()) {
            if (!has(sfExtended) || (f & cfDisallowSerialize) || hidden) continue;
            nestedStart("Method", l, i, *c);
            texts(*c);
            put("</Method>\n");
            continue;
        }
        if ((f & cfDisallowSerialize) || (!has(sfIncludeReadOnly) && !(f & cfWriteAccess)) || hidden)
            continue;
        if (c->isList()) {
            nestedStart("PropList", l, i, *c);
            texts(*c);
            const bool invisible = top.invisible || (entryFlags & cfInvisible);
            stack.push_back({static_cast<CPropList*>(c), 0, invisible}); // top is stale now
        } else if (c->isProperty()) {
            nestedStart("Property", l, i, *c);
            property(*static_cast<CProperty*>(c));
            put("</Property>\n");
        }
        if (buf_.size() > (1u << 16)) flush();
    }
    put("</PropList>\n");
    flush();
}

} // namespace

void CSetting::doFileExport(const std::string& name, CPropList& list, uint32_t flags) {
    if (flags & sfRawRegistryPath) throw EUnsupportedParameter();
    if (!(flags & sfIncludeReadOnly) && !(list.shared().flags() & cfWriteAccess)) return;
    if (flags & sfSkipInvisible) {
        const uint32_t eff = list.owner() ? list.owner()->effectiveFlags(list.entryIndex())
                                          : list.shared().flags();
        if (eff & cfInvisible) return;
    }
    const std::string path = settingFileName(name);
    platform::AtomicFile file;
    std::string why;
    if (!file.open(path, why)) {
        writeError("%s: ERROR!!! Could not open file %s for writing(path valid?).\n", kExportFn,
                   name.c_str());
        throw ECantAccessData(name);
    }
    const std::optional<Version> version = libraryVersion();
    if (!version) writeError("%s: ERROR!!! Cannot obtain version info from library.\n", kExportFn);
    try {
        Writer(file.stream(), flags, false).run(list, version);
    } catch (const NeedsLatin1&) {
        if (!file.rewind()) throw ECantAccessData(name);
        Writer(file.stream(), flags, true).run(list, version);
    }
    if (!file.commit(why)) {
        writeError("%s: ERROR!!! Could not write file %s(%s). The previous file is kept.\n",
                   kExportFn, name.c_str(), why.c_str());
        throw ECantAccessData(name);
    }
}

} // namespace qx
