// XML setting files: the exact document the writer produces, the reader's import and update, the
// texts that must survive a round trip, and the file replacement that keeps the old setting.
#include "TestSupport.h"

#include "property/Property.h"
#include "setting/Setting.h"
#include "platform/Platform.h"
#include "tree/PropListManager.h"

#include <expat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace {

using qxtest::LogCapture;
using qxtest::readFile;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// True when expat accepts the whole document.
bool wellFormed(const std::string& doc) {
    XML_Parser p = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

std::string versionAttrs() {
    return "\" versionMajor=\"" + std::to_string(QXPROP_VERSION_MAJOR) + "\" versionMinor=\"" +
           std::to_string(QXPROP_VERSION_MINOR) + "\" versionRelease=\"" +
           std::to_string(QXPROP_VERSION_PATCH);
}

const char* const kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

class XmlSettings : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        dir_ = qxtest::makeTempDir("xml");
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    ComponentHandle prop(ComponentHandle list, const char* name, unsigned type, size_t count = 1,
                         int flags = 3, const char* format = nullptr) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list, name, type, count, flags, format, &h), 0) << name;
        return h;
    }
    // A list registered in parent; returns the list's own handle.
    ComponentHandle sub(ComponentHandle parent, const char* name, size_t size = 0, unsigned flags = 3) {
        ComponentHandle l = create(name, size, flags), h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterList(parent, l, &h), 0);
        return l;
    }
    static int setText(ComponentHandle h, const char* text, int index = 0) {
        uint64_t slot = reinterpret_cast<uintptr_t>(text);
        ValArray a{vtString, 0, 1, &slot};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, 1);
    }
    static int setInt(ComponentHandle h, int32_t v, int index = 0) {
        uint64_t slot = static_cast<uint64_t>(static_cast<int64_t>(v));
        ValArray a{vtInt, 0, 1, &slot};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, 1);
    }
    static std::string text(ComponentHandle h, int index = 0) {
        char buf[4096];
        size_t size = sizeof buf;
        EXPECT_EQ(qxPropGetValAsStringEx(h, nullptr, buf, &size, index), 0);
        return buf;
    }
    static qx::CComponent& comp(ComponentHandle h) {
        qx::CPropListManager& m = qx::listManager();
        qx::CPropList* l = m.getList(h);
        if ((h & 0xFFFF) == 0xFFFF) return *l;
        return *m.getComponent(l, static_cast<uint16_t>(h & 0xFFFF));
    }
    // The entry handle of name in the list of handle list (its own handle or its entry), or
    // further down when depth > 0.
    static ComponentHandle find(ComponentHandle list, const char* name, uint32_t depth = 0) {
        auto& l = static_cast<qx::CPropList&>(comp(list));
        return l.findComponentRecursive(name, 0, depth);
    }
    ComponentHandle import(const std::string& file, unsigned flags = 0) {
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        EXPECT_EQ(qxPropListImport(&h, file.c_str(), flags, 0), 0) << file;
        if (h != QXPROP_INVALID_HANDLE) lists_.push_back(h);
        return h;
    }

    std::string dir_;
};

// ---- the document the writer produces -------------------------------------------------------

TEST_F(XmlSettings, EmptyListGivesDeclarationRootAndEndTag) {
    const ComponentHandle l = create("Empty");
    ASSERT_EQ(qxPropListExport(l, path("empty").c_str(), 0, 0), 0);
    EXPECT_EQ(readFile(path("empty.xml")),
              std::string(kDecl) + "<PropList name=\"Empty\" default=\"0\" position=\"0\" flags=\"3\" "
                                   "size=\"0\" parent=\"none" + versionAttrs() + "\">\n</PropList>\n");
}

TEST_F(XmlSettings, DocumentLayoutByFlags) {
    const ComponentHandle l = create("Cam", 0, 3);
    qx::listManager().getList(l)->setContentDescriptor("camera");
    const ComponentHandle gain = prop(l, "Gain", vtInt, 2);
    setInt(gain, 5, 0);
    setInt(gain, -7, 1);
    uint64_t max = 100;
    ValArray m{vtInt, 0, 1, &max};
    ASSERT_EQ(qxPropSetVal(gain, &m, plMax, 1, nullptr, 0, 1), 0);
    uint64_t odd = 9;
    ValArray o{vtInt, 0, 1, &odd};
    ASSERT_EQ(qxPropSetVal(gain, &o, -6, 1, nullptr, 0, 1), 0);
    const ComponentHandle s = prop(l, "Texts", vtString, 4);
    setText(s, "a<b", 0);
    setText(s, "x\ty", 1);
    setText(s, "ab", 2);
    setText(s, "", 3);
    const ComponentHandle mode = prop(l, "Mode", vtInt, 1, 1); // read-only
    ASSERT_EQ(qxPropRegisterTranslationEntry(mode, "Off", 0, 1), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(mode, "On", 1, 1), 0);
    comp(gain).setDocumentation("Amplification");
    comp(gain).setDisplayName("Gain (dB)");
    const ComponentHandle inner = sub(l, "Inner");
    prop(inner, "Depth", vtDouble, 1, 3, "%.2f");
    auto fn = [](ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) -> int64_t {
        return 0;
    };
    ComponentHandle meth = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterMethod(l, "Go@v", reinterpret_cast<void*>(+fn), nullptr, 0, 3, &meth), 0);

    const std::string root = std::string(kDecl) + "<PropList contentDescriptor=\"camera\" name=\"Cam\" ";
    const std::string gainValues = "<Value index=\"0\" val=\"5\"></Value>\n"
                                   "<Value index=\"1\" val=\"-7\"></Value>\n";
    const std::string textValues = "<Value index=\"0\"><![CDATA[a<b]]></Value>\n"
                                   "<Value index=\"1\">x\ty</Value>\n"
                                   "<Value index=\"2\" val=\"ab\"></Value>\n"
                                   "<Value index=\"3\" val=\"\"></Value>\n";
    const struct {
        const char* what;
        unsigned flags;
        std::string expected;
    } cases[] = {
        {"defaults", 0,
         root + "default=\"0\" flags=\"3\" size=\"5\" parent=\"none" + versionAttrs() + "\">\n" +
             "<Property name=\"Gain\" default=\"0\" position=\"0\" flags=\"3\" size=\"2\" "
             "formatString=\"%d\" valType=\"1\">\n" + gainValues + "</Property>\n" +
             "<Property name=\"Texts\" default=\"0\" position=\"1\" flags=\"3\" size=\"4\" "
             "formatString=\"%s\" valType=\"4\">\n" + textValues + "</Property>\n" +
             "<PropList name=\"Inner\" default=\"0\" position=\"3\" flags=\"3\" size=\"1\" parent=\"none\">\n"
             "<Property name=\"Depth\" default=\"0\" position=\"0\" flags=\"3\" size=\"1\" "
             "formatString=\"%.2f\" valType=\"2\">\n<Value index=\"0\" val=\"0.00\"></Value>\n"
             "</Property>\n</PropList>\n</PropList>\n"},
        {"no layout, no default state, skip values, extended, read-only, dictionaries, texts",
         sfSkipLayoutData | sfNoDefaultState | sfSkipValues | sfExtended | sfIncludeReadOnly |
             sfTranslationDicts | sfConstantsDicts | sfDocStrings | sfDisplayNames,
         root + "parent=\"none" + versionAttrs() + "\">\n" +
             "<Property name=\"Gain\" size=\"2\" valType=\"1\">\n"
             "<ConstantsDictEntry key=\"-6\" value=\"9\"></ConstantsDictEntry>\n"
             "<ConstantsDictEntry key=\"Max\" value=\"100\"></ConstantsDictEntry>\n"
             "<DocString value=\"Amplification\"></DocString>\n"
             "<DisplayName value=\"Gain (dB)\"></DisplayName>\n</Property>\n"
             "<Property name=\"Texts\" size=\"4\" valType=\"4\">\n</Property>\n"
             "<Property name=\"Mode\" size=\"1\" valType=\"1\">\n"
             "<TranslationDictEntry key=\"Off\" value=\"0\"></TranslationDictEntry>\n"
             "<TranslationDictEntry key=\"On\" value=\"1\"></TranslationDictEntry>\n</Property>\n"
             "<PropList name=\"Inner\" parent=\"none\">\n"
             "<Property name=\"Depth\" size=\"1\" valType=\"2\">\n</Property>\n</PropList>\n"
             "<Method name=\"Go@v\" >\n</Method>\n</PropList>\n"},
        {"numeric constants keys, method with layout", sfConstantsDicts | sfExtended | sfSkipValues,
         root + "default=\"0\" flags=\"3\" size=\"5\" parent=\"none" + versionAttrs() + "\">\n" +
             "<Property name=\"Gain\" default=\"0\" position=\"0\" flags=\"3\" size=\"2\" "
             "formatString=\"%d\" valType=\"1\">\n"
             "<ConstantsDictEntry key=\"-6\" value=\"9\"></ConstantsDictEntry>\n"
             "<ConstantsDictEntry key=\"Max\" value=\"100\"></ConstantsDictEntry>\n</Property>\n"
             "<Property name=\"Texts\" default=\"0\" position=\"1\" flags=\"3\" size=\"4\" "
             "formatString=\"%s\" valType=\"4\">\n</Property>\n"
             "<PropList name=\"Inner\" default=\"0\" position=\"3\" flags=\"3\" size=\"1\" parent=\"none\">\n"
             "<Property name=\"Depth\" default=\"0\" position=\"0\" flags=\"3\" size=\"1\" "
             "formatString=\"%.2f\" valType=\"2\">\n</Property>\n</PropList>\n"
             "<Method name=\"Go@v\" default=\"0\" position=\"4\" flags=\"3\" >\n</Method>\n</PropList>\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(qxPropListExport(l, path("cam").c_str(), c.flags, 0), 0) << c.what;
        std::string expected = c.expected;
        if (c.flags & sfConstantsDicts && !(c.flags & sfExtended)) {
            const size_t at = expected.find("key=\"Max\"");
            expected.replace(at, 9, "key=\"-1\"");
        }
        EXPECT_EQ(readFile(path("cam.xml")), expected) << c.what;
    }
}

TEST_F(XmlSettings, ListsThatAreNotWritableOrInvisibleWriteNoFile) {
    const ComponentHandle ro = create("ReadOnly", 0, 1);
    ASSERT_EQ(qxPropListExport(ro, path("ro").c_str(), 0, 0), 0);
    EXPECT_EQ(::access(path("ro.xml").c_str(), F_OK), -1);
    ASSERT_EQ(qxPropListExport(ro, path("ro").c_str(), sfIncludeReadOnly, 0), 0);
    EXPECT_EQ(::access(path("ro.xml").c_str(), F_OK), 0);

    const ComponentHandle hidden = create("Hidden", 0, 3 | cfInvisible);
    ASSERT_EQ(qxPropListExport(hidden, path("hidden").c_str(), sfSkipInvisible, 0), 0);
    EXPECT_EQ(::access(path("hidden.xml").c_str(), F_OK), -1);

    const ComponentHandle secret = create("Secret", 0, 3 | cfDisallowSerialize);
    EXPECT_EQ(qxPropListExport(secret, path("secret").c_str(), 0, 0), PROPHANDLING_CANT_SERIALIZE_DATA);
}

TEST(SettingFileName, ExtensionRule) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"setting", "setting.xml"}, {"dir/a.b", "dir/a.b"},     {".cfg", ".cfg.xml"},
        {"name.", "name..xml"},     {"", ""},                   {"setting.old", "setting.old"},
        {"a.b/c", "a.b/c.xml"},     {"x\\y.z", "x\\y.z"},       {"dir/", "dir/.xml"},
        {"a..b", "a..b"},           {"//", "//"},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::settingFileName(c.name), c.file) << c.name;
}

// ---- texts that must come back as they went out ---------------------------------------------

TEST_F(XmlSettings, HostileTextsRoundTrip) {
    const char* const texts[] = {
        "plain",
        "quote \" amp & lt < gt > apos '",
        "tab\tline\nreturn\rcrlf\r\n",
        "cdata end ]]> and ]] and ]]]>",
        "<![CDATA[inner]]>",
        "  leading and trailing  ",
        "\xC3\xA4 valid UTF-8 \xE2\x82\xAC",
        "latin-1 \xE4\xF6\xFC and a lone \x80",
        "&amp; stays &#38; literal",
    };
    unsigned flags = sfDocStrings | sfDisplayNames | sfCreateMissing;
    for (const char* t : texts) {
        const ComponentHandle l = create(t);
        qx::listManager().getList(l)->setContentDescriptor(t);
        const ComponentHandle p = prop(l, t, vtString, 1);
        ASSERT_EQ(setText(p, t), 0);
        comp(p).setDocumentation(t);
        comp(p).setDisplayName(t);
        comp(l).setDocumentation(t);
        ASSERT_EQ(qxPropListExport(l, path("hostile").c_str(), flags, 0), 0) << t;
        const std::string doc = readFile(path("hostile.xml"));
        EXPECT_TRUE(wellFormed(doc)) << doc;

        const ComponentHandle back = import(path("hostile"), flags);
        ASSERT_NE(back, QXPROP_INVALID_HANDLE);
        EXPECT_EQ(comp(back).name(), t);
        EXPECT_EQ(comp(back).shared().documentation(), t);
        const ComponentHandle q = find(back, t);
        ASSERT_NE(q, QXPROP_INVALID_HANDLE) << t;
        EXPECT_EQ(text(q), t);
        EXPECT_EQ(comp(q).shared().documentation(), t);
        EXPECT_EQ(comp(q).shared().displayName(), t);

        char buf[256];
        size_t size = sizeof buf;
        ASSERT_EQ(qxSettingGetContentDescriptor(path("hostile").c_str(), 0, 0, buf, &size), 0);
        EXPECT_EQ(std::string(buf), t);
    }
}

TEST_F(XmlSettings, ControlCharactersAreRefusedAndTheOldFileStays) {
    const ComponentHandle l = create("L");
    const ComponentHandle p = prop(l, "P", vtString);
    ASSERT_EQ(qxPropListExport(l, path("ctl").c_str(), 0, 0), 0);
#if !defined(_WIN32)
    ::chmod(path("ctl.xml").c_str(), 0640);
#endif
    const std::string before = readFile(path("ctl.xml"));
    ASSERT_EQ(setText(p, "bell\x07"), 0);
    LogCapture log;
    EXPECT_EQ(qxPropListExport(l, path("ctl").c_str(), 0, 0), PROPHANDLING_CANT_SERIALIZE_DATA);
    EXPECT_NE(log.text().find("control character"), std::string::npos);
    EXPECT_EQ(readFile(path("ctl.xml")), before);
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"ctl.xml"});

    // A successful export replaces the file and keeps its permission bits.
    ASSERT_EQ(setText(p, "fine"), 0);
    ASSERT_EQ(qxPropListExport(l, path("ctl").c_str(), 0, 0), 0);
#if !defined(_WIN32) // Windows files carry access lists, inherited from the folder
    struct stat st{};
    ASSERT_EQ(::stat(path("ctl.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
    EXPECT_NE(readFile(path("ctl.xml")).find("val=\"fine\""), std::string::npos);
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"ctl.xml"});
}

TEST_F(XmlSettings, UnwritablePlaceIsReported) {
    const ComponentHandle l = create("L");
    LogCapture log;
    EXPECT_EQ(qxPropListExport(l, (dir_ + "/missing/dir/x").c_str(), 0, 0),
              PROPHANDLING_LIST_CANT_ACCESS_DATA);
    EXPECT_NE(log.text().find("qx::CSetting::doFileExport: ERROR!!! Could not open file " + dir_ +
                              "/missing/dir/x for writing(path valid?).\n"),
              std::string::npos);
}

// ---- flags: what one export writes, an update with the same flags applies -------------------

// Builds the same tree twice; variant 1 differs in every value, text and limit a setting carries.
class XmlFlagRoundTrip : public XmlSettings {
protected:
    void build(ComponentHandle root, int v) {
        const ComponentHandle i = prop(root, "Int", vtInt, 2);
        uint64_t max = v ? 500 : 100;
        ValArray m{vtInt, 0, 1, &max};
        ASSERT_EQ(qxPropSetVal(i, &m, plMax, 1, nullptr, 0, 1), 0);
        setInt(i, v ? 7 : 42, 0);
        setInt(i, v ? 8 : 43, 1);
        comp(i).setDocumentation(v ? "other doc" : "doc\nwith line");
        comp(i).setDisplayName(v ? "" : "Integer");
        const ComponentHandle d = prop(root, "Dbl", vtDouble, 1, 3, "%.3f");
        uint64_t bits;
        const double x = v ? 2.5 : -1.25;
        std::memcpy(&bits, &x, 8);
        ValArray a{vtDouble, 0, 1, &bits};
        ASSERT_EQ(qxPropSetVal(d, &a, 0, 1, nullptr, 0, 1), 0);
        const ComponentHandle e = prop(root, "Enum", vtInt);
        ASSERT_EQ(qxPropRegisterTranslationEntry(e, "Off", 0, 1), 0);
        ASSERT_EQ(qxPropRegisterTranslationEntry(e, v ? "Auto" : "On", 1, 1), 0);
        ASSERT_EQ(qxPropRegisterTranslationEntry(e, v ? "On" : "Auto", 2, 1), 0);
        setInt(e, v ? 1 : 2);
        const ComponentHandle ro = prop(root, "ReadOnly", vtInt64, 1, 1);
        setInt(ro, v ? 1 : 2);
        const ComponentHandle s = sub(root, "Sub");
        comp(s).setDocumentation(v ? "" : "sub doc");
        const ComponentHandle txt = prop(s, "Text", vtString);
        setText(txt, v ? "b" : "a & <b>");
        const ComponentHandle hid = sub(root, "Hidden");
        qx::listManager().getList(root)->setEntryFlag(comp(hid).entryIndex(), cfInvisible, true);
        setText(prop(hid, "Secret", vtString), v ? "x" : "y");
        auto fn = [](ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t)
            -> int64_t { return 0; };
        ComponentHandle meth = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterMethod(root, "Run@v", reinterpret_cast<void*>(+fn), nullptr, 0, 3,
                                           &meth), 0);
    }
};

TEST_F(XmlFlagRoundTrip, UpdateWithTheSameFlagsReproducesTheExport) {
    const unsigned bits[] = {sfTranslationDicts, sfIncludeReadOnly, sfSkipValues,  sfDocStrings,
                             sfConstantsDicts,   sfSkipLayoutData,  sfSkipInvisible, sfDisplayNames,
                             sfExtended,         sfNoDefaultState};
    const ComponentHandle a = create("Tree"), b = create("Tree");
    build(a, 0);
    build(b, 1);
    LogCapture quiet(0);
    for (unsigned combo = 0; combo < (1u << 10); ++combo) {
        unsigned flags = 0;
        for (unsigned k = 0; k < 10; ++k)
            if (combo & (1u << k)) flags |= bits[k];
        ASSERT_EQ(qxPropListExport(a, path("a").c_str(), flags, 0), 0);
        ASSERT_EQ(qxPropListUpdate(b, path("a").c_str(), flags, 0), 0) << std::hex << flags;
        ASSERT_EQ(qxPropListExport(b, path("b").c_str(), flags, 0), 0);
        ASSERT_EQ(readFile(path("b.xml")), readFile(path("a.xml"))) << "flags 0x" << std::hex << flags;
        // b takes a's texts and values; put b back for the next combination.
        qxPropListDelete(b);
        lists_.pop_back();
        const ComponentHandle fresh = create("Tree");
        ASSERT_EQ(fresh, b);
        build(b, 1);
    }
}

// ---- import and update ------------------------------------------------------------------------

TEST_F(XmlSettings, ImportBuildsTheStoredTree) {
    const ComponentHandle l = create("Src", 2);
    const ComponentHandle p = prop(l, "P", vtInt, 3, 3);
    setInt(p, 4, 2);
    qx::listManager().getList(l)->setContentDescriptor("cd");
    const ComponentHandle s = sub(l, "S");
    setText(prop(s, "T", vtString), "text");
    ASSERT_EQ(qxPropListExport(l, path("src").c_str(), 0, 0), 0);

    const ComponentHandle back = import(path("src")); // creates without sfCreateMissing too
    EXPECT_EQ(qx::listManager().getList(back)->contentDescriptor(), "cd");
    const ComponentHandle bp = find(back, "P");
    EXPECT_EQ(bp & 0xFFFF, 2u);
    EXPECT_EQ(text(bp, 2), "4");
    // Nested lists come back at their stored position, like properties.
    const ComponentHandle bs = find(back, "S");
    EXPECT_EQ(bs & 0xFFFF, 3u);
    const ComponentHandle subList = static_cast<qx::CPropList&>(comp(bs)).ownHandle();
    EXPECT_EQ(text(find(subList, "T")), "text");

    const ComponentHandle parent = create("Parent", 3);
    ComponentHandle h = 0xFFFF;
    ASSERT_EQ(qxPropListImportEx(parent, &h, path("src").c_str(), 0, 0), 0);
    EXPECT_EQ(h, (parent & 0xFFFF0000u) | 3u);
    EXPECT_EQ(comp(h).name(), "Src");
}

TEST_F(XmlSettings, UpdateChangesOnlyWhatTheListHas) {
    writeFile(path("u.xml"),
              "<PropList name=\"L\"><Property name=\"A\" flags=\"3\"><Value index=\"0\" val=\"5\"/></Property>"
              "<Property name=\"Missing\" flags=\"3\"/><PropList name=\"Gone\" flags=\"3\"><Property "
              "name=\"A\" flags=\"3\"><Value index=\"0\" val=\"9\"/></Property></PropList>"
              "<Method name=\"M@v\"><DocString value=\"x\"/></Method></PropList>");
    const ComponentHandle l = create("L");
    const ComponentHandle a = prop(l, "A", vtInt);
    LogCapture log;
    ASSERT_EQ(qxPropListUpdate(l, path("u").c_str(), 0, 0), 0);
    EXPECT_EQ(text(a), "5");
    EXPECT_EQ(qx::listManager().getList(l)->componentCount(), 1u);
    const std::string t = log.text();
    EXPECT_NE(t.find("qx::CSettingXML::OnStartElement: Property 'Missing' ignored while updating setting.\n"),
              std::string::npos);
    EXPECT_NE(t.find("qx::CSettingXML::OnStartElement: List 'Gone' ignored while updating setting.\n"),
              std::string::npos);
    EXPECT_NE(t.find("qx::CSettingXML::GetTagType: Unrecognized tag: Method.\n"), std::string::npos);
    EXPECT_EQ(t.find("Unrecognized tag: DocString"), std::string::npos);

    ASSERT_EQ(qxPropListUpdate(l, path("u").c_str(), sfCreateMissing, 0), 0);
    EXPECT_NE(find(l, "Missing"), QXPROP_INVALID_HANDLE);
    EXPECT_NE(find(l, "Gone"), QXPROP_INVALID_HANDLE);
}

TEST_F(XmlSettings, RootChecksComeBeforeAnyChange) {
    const ComponentHandle l = create("L");
    const ComponentHandle a = prop(l, "A", vtInt);
    qx::listManager().getList(l)->setContentDescriptor("mine");
    const struct {
        const char* root;
        int code;
    } cases[] = {
        {"<PropList contentDescriptor=\"other\" name=\"L\">", PROPHANDLING_INCOMPATIBLE_COMPONENTS},
        {"<PropList name=\"Other\">", PROPHANDLING_LIST_CANT_ACCESS_DATA},
        {"<PropList contentDescriptor=\"mine\" name=\"Other\">", 0},
    };
    for (const auto& c : cases) {
        setInt(a, 1);
        writeFile(path("r.xml"), std::string(c.root) +
                                     "<Property name=\"A\" flags=\"3\"><Value index=\"0\" val=\"2\"/>"
                                     "</Property></PropList>");
        EXPECT_EQ(qxPropListUpdate(l, path("r").c_str(), 0, 0), c.code) << c.root;
        EXPECT_EQ(text(a), c.code ? "1" : "2") << c.root;
    }
}

TEST_F(XmlSettings, ValueErrorsBecomeWarnings) {
    const ComponentHandle l = create("L");
    const ComponentHandle lim = prop(l, "Lim", vtInt, 2);
    uint64_t mx = 10, mn = static_cast<uint64_t>(-10);
    ValArray a{vtInt, 0, 1, &mx}, b{vtInt, 0, 1, &mn};
    ASSERT_EQ(qxPropSetVal(lim, &a, plMax, 1, nullptr, 0, 1), 0);
    ASSERT_EQ(qxPropSetVal(lim, &b, plMin, 1, nullptr, 0, 1), 0);
    const ComponentHandle e = prop(l, "Enum", vtInt);
    ASSERT_EQ(qxPropRegisterTranslationEntry(e, "Off", 0, 1), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(e, "On", 1, 1), 0);
    setInt(e, 1);
    const ComponentHandle fixed = prop(l, "Fixed", vtInt, 2, 3 | cfFixedSize);
    writeFile(path("v.xml"),
              "<PropList name=\"L\">"
              "<Property name=\"Lim\" flags=\"3\"><Value index=\"0\" val=\"99\"/><Value index=\"1\">-99</Value></Property>"
              "<Property name=\"Enum\" flags=\"3\"><Value index=\"0\" val=\"Maybe\"/></Property>"
              "<Property name=\"Fixed\" flags=\"7\"><Value index=\"2\" val=\"1\"/><Value index=\"-1\" val=\"1\"/>"
              "<Value index=\"1\"><![CDATA[1]]><![CDATA[2]]>3</Value><Value index=\"0\" val=\"4\">5</Value></Property>"
              "</PropList>");
    LogCapture log;
    ASSERT_EQ(qxPropListUpdate(l, path("v").c_str(), 0, 0), 0);
    EXPECT_EQ(text(lim, 0), "10");
    EXPECT_EQ(text(lim, 1), "-10");
    EXPECT_EQ(text(e), "On");
    EXPECT_EQ(text(fixed, 0), "4");
    EXPECT_EQ(text(fixed, 1), "123");
    const std::string t = log.text();
    for (const char* line : {
             "qx::assignPropValChecked(Lim): WARNING! This property defines a max. value, that is "
             "smaller than the value stored in the setting. Clipping to maximum.\n",
             "qx::assignPropValChecked(Lim): WARNING! This property defines a min. value, that is "
             "larger than the value stored in the setting. Clipping to minimum.\n",
             "qx::assignPropValChecked(Enum): WARNING! This property defines a translation "
             "dictionary, that doesn't contain the value specified. Using default.\n",
             "qx::CSettingXML::OnStartElement: Detected invalid(too large) value index(2, max: 1) "
             "for property 'Fixed'. Skipped.\n",
             "qx::CSettingXML::OnStartElement: Detected invalid(too large) value index(-1, max: 1) "
             "for property 'Fixed'. Skipped.\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
}

TEST_F(XmlSettings, DictionariesAndLimitsComeBack) {
    const ComponentHandle l = create("L");
    const ComponentHandle p = prop(l, "Flags", vtInt, 1, 3 | cfAllowValueCombinations);
    ASSERT_EQ(qxPropRegisterTranslationEntry(p, "Default", 1, 1), 0);
    ASSERT_EQ(qxPropRegisterTranslationEntry(p, "Max", 2, 1), 0);
    setInt(p, 3);
    const ComponentHandle d = prop(l, "Step", vtDouble);
    for (auto [key, v] : {std::pair{plMax, 8.0}, {plMin, -2.0}, {plInc, 0.5}, {plDefault, 1.5}}) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        ValArray a{vtDouble, 0, 1, &bits};
        ASSERT_EQ(qxPropSetVal(d, &a, key, 1, nullptr, 0, 1), 0);
    }
    const unsigned flags = sfTranslationDicts | sfConstantsDicts | sfExtended;
    ASSERT_EQ(qxPropListExport(l, path("d").c_str(), flags, 0), 0);
    LogCapture log;
    const ComponentHandle back = import(path("d"), flags);
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    ASSERT_EQ(qxPropListExport(back, path("d2").c_str(), flags, 0), 0);
    EXPECT_EQ(readFile(path("d2.xml")), readFile(path("d.xml")));
    EXPECT_EQ(text(find(back, "Flags")), "Default Max");
}

TEST_F(XmlSettings, BadFilesAreReportedAndNeverCrash) {
    const struct {
        const char* what;
        std::string content;
        int code;
        const char* logged; // null: nothing particular
    } cases[] = {
        {"empty file", "", PROPHANDLING_INVALID_FILE_CONTENT, nullptr},
        {"no XML", "just text", PROPHANDLING_INVALID_FILE_CONTENT, "XML error"},
        {"truncated after the root", "<PropList name=\"T\" flags=\"3\"><Property name=\"P\" flags=\"3\" "
                                     "valType=\"1\"><Value index=\"0\" val=\"3\"/></Property><Prop",
         PROPHANDLING_INVALID_FILE_CONTENT, "qx::CSetting::doFileUpdate: ERROR!!! XML error: "},
        {"root filtered out", "<PropList name=\"T\" flags=\"1\"/>", PROPHANDLING_INVALID_FILE_CONTENT, nullptr},
        {"only unknown elements", "<Other><PropList name=\"x\"/></Other>", PROPHANDLING_INVALID_FILE_CONTENT,
         "Unrecognized tag: Other"},
        {"huge and negative numbers",
         "<PropList name=\"T\" size=\"-5\"><Property name=\"P\" size=\"99999999999\" position=\"-1\">"
         "<Value index=\"2147483647\" val=\"1\"/><Value index=\"-2147483648\" val=\"1\"/>"
         "<Value index=\"60000000\" val=\"1\"/></Property>"
         "<Property name=\"Q\" size=\"60000000\"/><PropList name=\"Big\" size=\"70000\"/></PropList>",
         0, "more than a setting of its size may allocate"},
        {"missing attributes",
         "<PropList><Property><Value/><Value index=\"0\"/><ConstantsDictEntry key=\"Max\"/>"
         "<TranslationDictEntry value=\"1\"/><DocString/></Property><PropList/></PropList>",
         0, "Detected invalid translation dict entry"},
        {"bad value type and format", "<PropList name=\"T\"><Property name=\"P\" valType=\"9\"/>"
                                      "<Property name=\"Q\" valType=\"1\" formatString=\"%n\"/></PropList>",
         PROPHANDLING_INVALID_INPUT_PARAMETER, "Invalid value type 9"},
        {"property named like a list", "<PropList name=\"T\"><PropList name=\"S\"/><Property name=\"S\">"
                                       "<Value index=\"0\" val=\"1\"/></Property><Property name=\"P\">"
                                       "<PropList name=\"P\"><Property name=\"x\"/></PropList></Property></PropList>",
         0, "Component S is no property but the setting stores one"},
        {"key that is a value index", "<PropList name=\"T\"><Property name=\"P\" valType=\"1\">"
                                      "<ConstantsDictEntry key=\"3\" value=\"7\"/></Property></PropList>",
         0, "invalid constants dict key 3"},
    };
    for (const auto& c : cases) {
        writeFile(path("bad.xml"), c.content);
        LogCapture log;
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        const size_t before = qx::listManager().listCount();
        const int rc = qxPropListImport(&h, path("bad").c_str(), sfConstantsDicts, 0);
        EXPECT_EQ(rc, c.code) << c.what << "\n" << log.text();
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << "\n" << log.text();
        }
        if (rc == 0) {
            lists_.push_back(h);
        } else {
            EXPECT_EQ(qx::listManager().listCount(), before) << c.what << ": a failed import leaves no list";
        }
    }
}

// A document that does not parse whole is applied not at all: an import makes no list, an
// update leaves the list as it was, and the log says where the parser stopped.
TEST_F(XmlSettings, CutOffFilesAreRefusedWhole) {
    const ComponentHandle l = create("T");
    const ComponentHandle a = prop(l, "a", vtInt), s = prop(l, "s", vtString);
    const ComponentHandle inner = sub(l, "Inner");
    const ComponentHandle b = prop(inner, "b", vtInt, 3);
    setInt(a, 11);
    setText(s, "stored");
    for (int i = 0; i < 3; ++i) setInt(b, 20 + i, i);
    ASSERT_EQ(qxPropListExport(l, path("whole").c_str(), 0, 0), 0);
    const std::string whole = readFile(path("whole.xml"));
    // What the list holds while the cut-off files are read into it.
    setInt(a, 1);
    setText(s, "now");
    for (int i = 0; i < 3; ++i) setInt(b, i, i);
    const size_t cuts[] = {whole.size() / 4, whole.size() / 2, whole.size() - 12, whole.size() - 3};
    for (size_t cut : cuts) {
        writeFile(path("cut.xml"), whole.substr(0, cut));
        LogCapture log;
        const size_t lists = qx::listManager().listCount();
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        EXPECT_EQ(qxPropListImport(&h, path("cut").c_str(), 0, 0), PROPHANDLING_INVALID_FILE_CONTENT) << cut;
        EXPECT_EQ(h, QXPROP_INVALID_HANDLE) << cut;
        EXPECT_EQ(qx::listManager().listCount(), lists) << cut;
        EXPECT_EQ(qxPropListUpdate(l, path("cut").c_str(), 0, 0), PROPHANDLING_INVALID_FILE_CONTENT) << cut;
        EXPECT_EQ(text(a), "1");
        EXPECT_EQ(text(s), "now");
        EXPECT_EQ(text(b, 2), "2");
        const std::string logged = log.text();
        EXPECT_NE(logged.find("XML error"), std::string::npos) << logged;
        EXPECT_NE(logged.find("line "), std::string::npos) << logged;
        EXPECT_NE(logged.find("column "), std::string::npos) << logged;
        EXPECT_NE(logged.find(path("cut.xml")), std::string::npos) << logged;
    }
    // The whole file still reads.
    EXPECT_EQ(qxPropListUpdate(l, path("whole").c_str(), 0, 0), 0);
    EXPECT_EQ(text(a), "11");
    EXPECT_EQ(text(b, 2), "22");
}

TEST_F(XmlSettings, DeepNestingIsReadWithoutRecursion) {
    std::string doc = "<PropList name=\"Root\">";
    const int depth = 3000;
    for (int i = 0; i < depth; ++i) doc += "<PropList name=\"L" + std::to_string(i) + "\">";
    doc += "<Property name=\"Leaf\" valType=\"1\"><Value index=\"0\" val=\"7\"/></Property>";
    for (int i = 0; i < depth; ++i) doc += "</PropList>";
    doc += "</PropList>";
    writeFile(path("deep.xml"), doc);
    LogCapture quiet(0);
    const ComponentHandle h = import(path("deep"));
    const ComponentHandle leaf = find(h, "Leaf", depth + 1);
    ASSERT_NE(leaf, QXPROP_INVALID_HANDLE);
    EXPECT_EQ(text(leaf), "7");
    ASSERT_EQ(qxPropListExport(h, path("deep2").c_str(), 0, 0), 0);
    EXPECT_TRUE(wellFormed(readFile(path("deep2.xml"))));
}

// ---- the other setting exports ----------------------------------------------------------------

TEST_F(XmlSettings, ExistenceContentDescriptorAndDelete) {
    const ComponentHandle l = create("L");
    qx::listManager().getList(l)->setContentDescriptor("camera");
    ASSERT_EQ(qxPropListExport(l, path("settingA").c_str(), 0, 0), 0);
    EXPECT_EQ(qxDoesSettingExist(path("settingA").c_str(), 0, 0), 0);
    EXPECT_EQ(qxDoesSettingExist(path("settingB").c_str(), 0, 0), PROPHANDLING_LIST_CANT_ACCESS_DATA);

    size_t size = 0;
    ASSERT_EQ(qxSettingGetContentDescriptor(path("settingA").c_str(), 0, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 7u);
    char buf[7];
    size = 6;
    EXPECT_EQ(qxSettingGetContentDescriptor(path("settingA").c_str(), 0, 0, buf, &size),
              PROPHANDLING_INPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
    ASSERT_EQ(qxSettingGetContentDescriptor(path("settingA").c_str(), 0, 0, buf, &size), 0);
    EXPECT_STREQ(buf, "camera");

    // A value that looks like the attribute cannot pose as the descriptor.
    const ComponentHandle plain = create("contentDescriptor");
    setText(prop(plain, "P", vtString), "contentDescriptor=\"fake\"\t");
    ASSERT_EQ(qxPropListExport(plain, path("plain").c_str(), 0, 0), 0);
    EXPECT_EQ(qxSettingGetContentDescriptor(path("plain").c_str(), 0, 0, nullptr, &size),
              PROPHANDLING_INCOMPATIBLE_COMPONENTS);
    EXPECT_EQ(qxSettingGetContentDescriptor(path("nothing").c_str(), 0, 0, nullptr, &size),
              PROPHANDLING_LIST_CANT_ACCESS_DATA);

    EXPECT_EQ(qxDeleteSetting(path("settingA").c_str(), 0, 0), PROPHANDLING_IMPLEMENTATION_MISSING);
    EXPECT_EQ(::access(path("settingA.xml").c_str(), F_OK), 0);
}

TEST_F(XmlSettings, ArgumentAndFlagErrors) {
    const ComponentHandle l = create("L");
    ComponentHandle h = 0;
    const std::string n = path("x");
    const struct {
        const char* what;
        int rc;
        int code;
    } cases[] = {
        {"export null name", qxPropListExport(l, nullptr, 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"import null handle", qxPropListImport(nullptr, n.c_str(), 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"size null", qxSettingGetContentDescriptor(n.c_str(), 0, 0, nullptr, nullptr),
         PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"exists null name", qxDoesSettingExist(nullptr, 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"raw path export", qxPropListExport(l, n.c_str(), sfRawRegistryPath, 0), PROPHANDLING_UNSUPPORTED_PARAMETER},
        {"raw path import", qxPropListImport(&h, n.c_str(), sfRawRegistryPath, 0), PROPHANDLING_UNSUPPORTED_PARAMETER},
        {"raw path update", qxPropListUpdate(l, n.c_str(), sfRawRegistryPath, 0), PROPHANDLING_UNSUPPORTED_PARAMETER},
        {"registry derive", qxPropListExport(l, n.c_str(), sfRegistry | sfDeriveFromParent, 0),
         PROPHANDLING_UNSUPPORTED_PARAMETER},
        {"registry also to file on update", qxPropListUpdate(l, n.c_str(), sfRegistry | sfAlsoToFile, 0),
         PROPHANDLING_INVALID_INPUT_PARAMETER},
        {"registry export to the machine hive", qxPropListExport(l, n.c_str(), sfRegistry, 0), PROPHANDLING_NO_ERROR},
        {"registry import of a setting the user hive lacks", qxPropListImport(&h, n.c_str(), sfRegistry, 1),
         PROPHANDLING_LIST_CANT_ACCESS_DATA},
        {"registry existence in the user hive", qxDoesSettingExist(n.c_str(), sfRegistry, 1),
         PROPHANDLING_LIST_CANT_ACCESS_DATA},
        {"missing file", qxPropListImport(&h, n.c_str(), 0, 0), PROPHANDLING_LIST_CANT_ACCESS_DATA},
        {"bad list", qxPropListUpdate(0x7777FFFF, n.c_str(), 0, 0), PROPHANDLING_LIST_ID_INVALID},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.code) << c.what;
    EXPECT_EQ(::access(path("x.xml").c_str(), F_OK), -1);
}

// A process killed in the middle of an export leaves the previous setting or the new one, whole.
TEST_F(XmlSettings, KilledExportLeavesACompleteFile) {
    const std::string name = path("crash");
    const ComponentHandle l = create("Big");
    prop(l, "Old", vtInt);
    ASSERT_EQ(qxPropListExport(l, name.c_str(), 0, 0), 0);
    const std::string old = readFile(name + ".xml");
    for (int round = 0; round < 3; ++round) {
        const std::string ready = path("ready" + std::to_string(round));
        const int pid = qxtest::spawnHelper("helper_settings", {name, ready});
        ASSERT_TRUE(qxtest::waitForFile(ready));
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + 40000 * round));
        qxtest::killChild(pid, SIGKILL);
        EXPECT_EQ(qxtest::waitChild(pid), -SIGKILL);
        const std::string now = readFile(name + ".xml");
        EXPECT_TRUE(now == old || (wellFormed(now) && now.find("name=\"P99999\"") != std::string::npos))
            << now.size();
        // A kill between naming the new file and moving it over the old one leaves it beside the
        // setting under the killed writer's PID; nothing else may be left.
        const std::string mine = "crash.xml.tmp-" + std::to_string(pid) + "-";
        for (const std::string& f : filesIn(dir_))
            if (f.find(".tmp") != std::string::npos) {
                EXPECT_EQ(f.rfind(mine, 0), 0u) << f;
            }
    }
    // The next export of the setting clears what killed writers left.
    ASSERT_EQ(qxPropListExport(l, name.c_str(), 0, 0), 0);
    for (const std::string& f : filesIn(dir_)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

} // namespace

namespace {

// Nested lists come back at their stored positions: appending them behind the entries the size
// attribute makes would move every list and grow the tree on each round trip.
TEST_F(XmlSettings, NestedListsKeepTheirPositionsAcrossRoundTrips) {
    const ComponentHandle top = create("Top");
    ComponentHandle entries[3];
    for (int i = 0; i < 3; ++i) {
        const ComponentHandle l = create(("L" + std::to_string(i)).c_str());
        entries[i] = QXPROP_POS_APPEND;
        ASSERT_EQ(qxPropListRegisterList(top, l, &entries[i]), 0);
        prop(l, "P", vtInt);
    }
    ComponentHandle gap = QXPROP_POS_APPEND; // an empty entry between lists stays empty
    ASSERT_EQ(qxPropListRegisterProp(top, "Gap", vtInt, 1, 3, nullptr, &gap), 0);
    ASSERT_EQ(qxPropListRemoveComp(entries[1]), 0);
    ASSERT_EQ(qxPropListExport(top, path("nested").c_str(), 0, 0), 0);
    const std::string first = qxtest::readFile(path("nested.xml"));

    const ComponentHandle back = import(path("nested"));
    TypedValue out{};
    EXPECT_EQ(qxCompGetParam((back & 0xFFFF0000u) | 0u, cpName, nullptr, 0, &out, 1), 0);
    EXPECT_STREQ(out.value.s, "L0");
    EXPECT_EQ(qxCompGetParam((back & 0xFFFF0000u) | 1u, cpName, nullptr, 0, &out, 1),
              PROPHANDLING_COMPONENT_ID_INVALID);
    EXPECT_EQ(qxCompGetParam((back & 0xFFFF0000u) | 2u, cpName, nullptr, 0, &out, 1), 0);
    EXPECT_STREQ(out.value.s, "L2");
    EXPECT_EQ(qxCompGetParam((back & 0xFFFF0000u) | 3u, cpName, nullptr, 0, &out, 1), 0);
    EXPECT_STREQ(out.value.s, "Gap");
    // A second round trip writes the same file.
    ASSERT_EQ(qxPropListExport(back, path("again").c_str(), 0, 0), 0);
    EXPECT_EQ(qxtest::readFile(path("again.xml")), first);
}

// A writer killed between naming its new file and renaming it leaves the file behind; the next
// export of that setting removes it, and only the ones of processes that are gone.
TEST_F(XmlSettings, AnExportRemovesTheNewFilesOfKilledWriters) {
#if defined(_WIN32)
    // A process that has ended, and this one.
    const int child = qxtest::spawnHelper("helper_settings", {});
    ASSERT_GT(child, 0);
    qxtest::waitChild(child);
    const std::string dead = std::to_string(child), alive = std::to_string(qx::platform::processId());
#else
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string dead = std::to_string(child), alive = std::to_string(::getppid());
#endif
    const std::vector<std::pair<std::string, bool>> files = {
        {"s.xml.tmp-" + dead + "-l3", false}, {"s.xml.tmp-" + dead + "-4", false},
        {"s.xml.tmp-" + alive + "-l1", true},  {"other.xml.tmp-" + dead + "-l1", true},
        {"s.xml.tmp-x-l1", true},              {"s.xml.tmp-" + dead, true}};
    for (const auto& f : files) writeFile(path(f.first), "partial");
    const ComponentHandle l = create("L");
    prop(l, "P", vtInt);
    ASSERT_EQ(qxPropListExport(l, path("s").c_str(), 0, 0), 0);
    for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(path(f.first)), f.second) << f.first;
}

} // namespace
