// The XML setting writer.
#include "core/Exceptions.h"
#include "log/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Platform.h"
#include "property/Property.h"
#include "setting/Setting.h"
#include "setting/StoreFilter.h"
#include "setting/TreeAccess.h"
#include "setting/XmlText.h"
#include "tree/ListRef.h"
#include "tree/PropList.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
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

// The document under construction: pieces are copied into one large block that goes to the file
// whenever it is full.
class Out {
public:
    explicit Out(platform::AtomicFile& file) : file_(file), buf_(new char[kCapacity]) {}

    // Room for n more bytes at the end (n at most kSmall).
    char* room(size_t n) {
        if (kCapacity - len_ < n) flush();
        return buf_.get() + len_;
    }
    void grow(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }

    void raw(const char* s, size_t n) {
        if (kCapacity - len_ < n) {
            flush();
            if (n > kCapacity) return writeThrough(s, n);
        }
        std::memcpy(buf_.get() + len_, s, n);
        len_ += n;
    }
    void raw(std::string_view s) { raw(s.data(), s.size()); }
    template <size_t N> void lit(const char (&s)[N]) { raw(s, N - 1); }
    void num(int64_t v) {
        char* p = room(kSmall);
        grow(std::to_chars(p, p + kSmall, v).ptr);
    }
    void flush() {
        if (len_ > 0) writeThrough(buf_.get(), len_);
        len_ = 0;
    }

    static constexpr size_t kSmall = 32;

private:
    static constexpr size_t kCapacity = 1 << 20;

    void writeThrough(const char* s, size_t n) {
        if (!file_.write(s, n)) throw ECantAccessData(std::string("write failed: ") + std::strerror(errno));
    }

    platform::AtomicFile& file_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
};

class Writer {
public:
    Writer(platform::AtomicFile& file, uint32_t flags, bool latin1)
        : out_(file), flags_(flags), latin1_(latin1) {}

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
    // text as an attribute value, escaped where it must be.
    void attrValue(std::string_view text, const CComponent& owner) {
        const uint32_t classes = classify(text);
        if (classes == 0) return out_.raw(text);
        check(text, classes, owner);
        escaped_.clear();
        appendAttribute(escaped_, text, classes);
        out_.raw(escaped_);
    }
    template <size_t N> void attr(const char (&prefix)[N], std::string_view text, const CComponent& owner) {
        out_.lit(prefix);
        attrValue(text, owner);
    }
    template <size_t N> void put(const char (&text)[N]) { out_.lit(text); }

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

    void nestedStart(std::string_view tag, const CPropList& owner, uint16_t index, const CComponent& c);
    void property(CProperty& p);
    void value(int64_t index, const std::string& t, const CComponent& owner);

    Out out_;
    uint32_t flags_;
    bool latin1_;
    std::string text_;    // the value text being written
    std::string escaped_; // a text with its references
};

void Writer::nestedStart(std::string_view tag, const CPropList& owner, uint16_t index,
                         const CComponent& c) {
    put("<");
    out_.raw(tag);
    attr(" name=\"", c.name(), c);
    put("\" ");
    if (!has(sfNoDefaultState)) put(entryIsDefault(owner, index) ? "default=\"1\" " : "default=\"0\" ");
    const bool layout = !has(sfSkipLayoutData);
    const uint64_t size = c.isList() ? static_cast<const CPropList&>(c).entryCount()
                          : c.isProperty() ? static_cast<const CProperty&>(c).valCount()
                                           : 0;
    if (!layout && has(sfExtended) && c.isProperty()) {
        put("size=\"");
        out_.num(static_cast<int32_t>(size));
        put("\" ");
    }
    if (layout) {
        put("position=\"");
        out_.num(index);
        put("\" flags=\"");
        out_.num(static_cast<int32_t>(c.shared().flags()));
        put("\" ");
        if (!c.isMethod()) {
            put("size=\"");
            out_.num(static_cast<int32_t>(size));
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
        out_.num(isValueType(vt) ? vt : uint32_t{vtInt});
        put("\">\n");
    } else {
        put(">\n");
    }
}

void Writer::value(int64_t index, const std::string& t, const CComponent& owner) {
    const uint32_t classes = classify(t);
    if (classes) check(t, classes, owner);
    put("<Value index=\"");
    out_.num(static_cast<int32_t>(index));
    if (classes & kHasMarkup) {
        put("\">");
        escaped_.clear();
        appendCData(escaped_, t);
        out_.raw(escaped_);
        put("</Value>\n");
    } else if (classes & (kHasTab | kHasLineFeed)) {
        put("\">");
        escaped_.clear();
        appendContent(escaped_, t);
        out_.raw(escaped_);
        put("</Value>\n");
    } else {
        put("\" val=\"");
        if (classes == 0) {
            out_.raw(t);
        } else {
            escaped_.clear();
            appendAttribute(escaped_, t, classes);
            out_.raw(escaped_);
        }
        put("\"></Value>\n");
    }
}

void Writer::property(CProperty& p) {
    const CPropertySharedData& sd = p.propShared();
    const uint32_t vt = p.valueType();
    const char* format = p.formatString().c_str();
    const FormatArg arg = p.formatArg();
    if (has(sfTranslationDicts) && sd.translations()) {
        for (const TranslationEntry& e : *sd.translations()) {
            attr("<TranslationDictEntry key=\"", e.name, p);
            put("\" value=\"");
            attrValue(valToString(vt, e.value, format, arg), p);
            put("\"></TranslationDictEntry>\n");
        }
    }
    if (has(sfConstantsDicts) && sd.constants() && !sd.constants()->empty()) {
        static constexpr std::string_view kNames[] = {"Max", "Min", "Inc", "Default", "MaxBinaryBufferSize"};
        for (const auto& [key, v] : sd.constants()->entries()) {
            put("<ConstantsDictEntry key=\"");
            if (has(sfExtended) && key <= -1 && key >= -5)
                out_.raw(kNames[-key - 1]);
            else
                out_.num(key);
            put("\" value=\"");
            if (limitIsByteCount(vt, key))
                out_.num(static_cast<uint32_t>(v));
            else
                attrValue(valToString(vt, v, format, arg), p);
            put("\"></ConstantsDictEntry>\n");
        }
    }
    if (!has(sfSkipValues)) {
        // Each read may run a read callback, whose caller code may remove p.
        CComponentWatch self(&p);
        const uint64_t n = p.valCount();
        for (uint64_t i = 0; i < n && i < p.valCount(); ++i) {
            try {
                p.valAsString(text_, nullptr, static_cast<int32_t>(i));
            } catch (const EComponentIDInvalid&) {
                if (self.alive()) throw;
            }
            if (!self.alive()) return;
            value(static_cast<int64_t>(i), text_, p);
        }
    }
    texts(p);
}

void Writer::run(CPropList& root, const std::optional<Version>& version) {
    if (latin1_)
        put("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n");
    else
        put("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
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
        out_.num(static_cast<int32_t>(eff));
        put("\" size=\"");
        out_.num(static_cast<int32_t>(root.entryCount()));
        put("\" ");
    }
    if (const CPropList* base = root.derivedFrom())
        attr("parent=\"", base->name(), root);
    else
        put("parent=\"none");
    if (version) {
        put("\" versionMajor=\"");
        out_.num(version->major);
        put("\" versionMinor=\"");
        out_.num(version->minor);
        put("\" versionRelease=\"");
        out_.num(version->release);
    }
    put("\">\n");
    texts(root);

    // Depth first without recursion: nesting depth is up to the caller.
    struct Level {
        ListRef list;
        size_t next;
        bool invisible; // an enclosing entry carries cfInvisible
    };
    std::vector<Level> stack;
    stack.push_back({ListRef(&root), 0, root.enclosedInvisible()});
    uint64_t deletions = listDeletions();
    while (!stack.empty()) {
        if (deletions != listDeletions()) {
            // Read callbacks ran caller code that deleted lists: the lists of the walk that went
            // away are closed where they stand, the one exported must still be there.
            deletions = listDeletions();
            if (!stack[0].list.alive())
                throw EComponentIDInvalid("the list was deleted while it was exported");
            size_t k = 1;
            while (k < stack.size() && stack[k].list.alive()) ++k;
            if (k < stack.size())
                writeWarning("%s: WARNING!!! A list was deleted while it was exported. Its element "
                             "ends where it stands.\n",
                             kExportFn);
            while (stack.size() > k) {
                stack.pop_back();
                put("</PropList>\n");
            }
        }
        Level& top = stack.back();
        CPropList& l = *top.list.get();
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
        const StoreFilter filter(flags_);
        if (c->isMethod()) {
            // Methods carry no values: write access plays no part for them.
            if (!has(sfExtended) || !filter.stores(f | cfWriteAccess, f)) continue;
            nestedStart("Method", l, i, *c);
            texts(*c);
            put("</Method>\n");
            continue;
        }
        if (!filter.stores(f)) continue;
        if (c->isList()) {
            nestedStart("PropList", l, i, *c);
            texts(*c);
            const bool invisible = top.invisible || (entryFlags & cfInvisible);
            stack.push_back({ListRef(static_cast<CPropList*>(c)), 0, invisible}); // top is stale now
        } else if (c->isProperty()) {
            nestedStart("Property", l, i, *c);
            property(*static_cast<CProperty*>(c));
            put("</Property>\n");
        }
    }
    put("</PropList>\n");
    out_.flush();
}

} // namespace

void CSetting::doFileExport(const std::string& name, CPropList& list, uint32_t flags) {
    if (flags & sfRawRegistryPath) throw EUnsupportedParameter();
    const uint32_t eff = (flags & sfSkipInvisible) && list.owner()
                             ? list.owner()->effectiveFlags(list.entryIndex())
                             : list.shared().flags();
    if (!StoreFilter(flags).passes(list.shared().flags(), eff)) return;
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
    const ListRef self(&list);
    try {
        Writer(file, flags, false).run(list, version);
    } catch (const NeedsLatin1&) {
        if (!file.rewind()) throw ECantAccessData(name);
        // The first pass ran read callbacks: the list may be gone.
        if (!self.alive()) throw EComponentIDInvalid("the list was deleted while it was exported");
        Writer(file, flags, true).run(list, version);
    }
    if (!file.commit(why)) {
        writeError("%s: ERROR!!! Could not write file %s(%s). The previous file is kept.\n",
                   kExportFn, name.c_str(), why.c_str());
        throw ECantAccessData(name);
    }
}

} // namespace qx
