// The qxprop tool, run as a process against real settings and the registry store.
#include "qxPropHandling.hpp"

#include "TestSupport.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using qxtest::qxprop;
using qxtest::ToolRun;


void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class QxpropTool : public qxtest::ListFixture {
protected:
    // A small camera setting with limits, a dictionary, a text and a nested list.
    ComponentHandle makeCamera() {
        const ComponentHandle cam = create("ToolCam");
        ComponentHandle gain = QXPROP_POS_APPEND, mode = QXPROP_POS_APPEND, name = QXPROP_POS_APPEND;
        EXPECT_EQ(qxPropListRegisterProp(cam, "Gain", vtInt, 1, 3, nullptr, &gain), 0);
        EXPECT_EQ(qxPropListRegisterProp(cam, "Mode", vtInt, 1, 3, nullptr, &mode), 0);
        EXPECT_EQ(qxPropListRegisterProp(cam, "Name", vtString, 1, 3, nullptr, &name), 0);
        qxprop::Property<int32_t> g(gain), m(mode);
        g.setMax(100);
        g.write(42);
        m.addEntry("Off", 0);
        m.addEntry("Continuous", 1);
        m.writeText("Continuous");
        qxprop::Property<std::string>(name).write(std::string("front \"left\""));
        const ComponentHandle inner = create("Inner");
        ComponentHandle depth = QXPROP_POS_APPEND, entry = QXPROP_POS_APPEND;
        EXPECT_EQ(qxPropListRegisterProp(inner, "Depth", vtInt64, 1, 3, nullptr, &depth), 0);
        qxprop::Property<int64_t>(depth).write(int64_t{1} << 40);
        EXPECT_EQ(qxPropListRegisterList(cam, inner, &entry), 0);
        lists_.erase(std::remove(lists_.begin(), lists_.end(), inner), lists_.end());
        return cam;
    }
    static constexpr unsigned kFlags = sfTranslationDicts | sfConstantsDicts;
};

TEST_F(QxpropTool, ShowPrintsTheTreeOfAFileAndOfARegistrySetting) {
    const ComponentHandle cam = makeCamera();
    const std::string file = qxtest::makeTempDir("tool-show") + "/cam.xml";
    ASSERT_EQ(qxPropListExport(cam, file.c_str(), kFlags, QXPROP_SCOPE_USER), 0);
    ASSERT_EQ(qxPropListExport(cam, "ToolShow", kFlags | sfRegistry, QXPROP_SCOPE_USER), 0);

    for (const auto& args : {std::vector<std::string>{"show", file},
                             std::vector<std::string>{"show", "--registry", "ToolShow"}}) {
        const ToolRun r = qxprop(args);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\n  Gain (32 bit integer property) = 42 [")) << r.out;
        EXPECT_TRUE(contains(r.out, "    limits: max=100\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Mode (32 bit integer property) = Continuous")) << r.out;
        EXPECT_TRUE(contains(r.out, "    dictionary: Off=0 Continuous=1\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Name (string property) = front \"left\"")) << r.out;
        EXPECT_TRUE(contains(r.out, "\n  Inner (list) [")) << r.out;
        EXPECT_TRUE(contains(r.out, "\n    Depth (64 bit integer property) = 1099511627776 [")) << r.out;
    }
    const ToolRun j = qxprop({"show", file, "--json"});
    ASSERT_EQ(j.exit, 0) << j.err;
    EXPECT_EQ(j.out.front(), '{');
    EXPECT_EQ(j.out, j.out.substr(0, j.out.find('\n') + 1)); // one line
    for (const char* part : {"\"name\":\"Gain\"", "\"values\":[\"42\"]", "\"limits\":{\"max\":\"100\"}",
                             "{\"name\":\"Continuous\",\"value\":\"1\"}", "front \\\"left\\\"",
                             "\"kind\":\"list\"", "\"flags\":[\"cfWriteAccess\",\"cfReadAccess\"]"})
        EXPECT_TRUE(contains(j.out, part)) << part << "\n" << j.out;
}

TEST_F(QxpropTool, ConvertCarriesASettingFromFileToRegistryAndBack) {
    const ComponentHandle cam = makeCamera();
    const std::string dir = qxtest::makeTempDir("tool-convert");
    ASSERT_EQ(qxPropListExport(cam, (dir + "/a.xml").c_str(), kFlags, QXPROP_SCOPE_USER), 0);
    ASSERT_EQ(qxprop({"convert", dir + "/a.xml", "reg:ToolConvert"}).exit, 0);
    EXPECT_EQ(qxDoesSettingExist("ToolConvert", sfRegistry, QXPROP_SCOPE_USER), 0);
    const ToolRun back = qxprop({"convert", "reg:ToolConvert", dir + "/b.xml"});
    ASSERT_EQ(back.exit, 0) << back.err;

    qxprop::List copy = qxprop::List::importFrom(dir + "/b.xml", kFlags);
    qxprop::List holder = qxprop::List::create("Holder");
    holder.adopt(copy);
    EXPECT_EQ(copy.find("Gain").property<int32_t>().read(), 42);
    EXPECT_EQ(copy.find("Gain").property<int32_t>().limit(plMax), 100);
    EXPECT_EQ(copy.find("Mode").property<int32_t>().text(), "Continuous");
    EXPECT_EQ(copy.find("Name").property<std::string>().read(), "front \"left\"");
    EXPECT_EQ(copy.findList("Inner").find("Depth").property<int64_t>().read(), int64_t{1} << 40);
    EXPECT_EQ(qxDeleteSetting("ToolConvert", sfRegistry, QXPROP_SCOPE_USER), 0);
}

TEST_F(QxpropTool, RegSetsQueriesListsAndDeletesValuesOfEveryType) {
    const std::string key = "HKCU\\Software\\QxpropTool\\Values";
    struct Case {
        std::vector<std::string> set; // name, type, data...
        std::string plain, json;
    };
    const Case cases[] = {
        {{"Text", "REG_SZ", "a b"}, "Text\tREG_SZ\ta b", "\"data\":\"a b\""},
        {{"Path", "REG_EXPAND_SZ", "%HOME%/x"}, "Path\tREG_EXPAND_SZ\t%HOME%/x", "\"data\":\"%HOME%/x\""},
        {{"Small", "REG_DWORD", "0xFFFFFFFF"}, "Small\tREG_DWORD\t0xffffffff (4294967295)", "\"data\":4294967295"},
        {{"Big", "REG_QWORD", "18446744073709551615"}, "Big\tREG_QWORD\t0xffffffffffffffff (18446744073709551615)",
         "\"data\":18446744073709551615"},
        {{"List", "REG_MULTI_SZ", "one", "two"}, "List\tREG_MULTI_SZ\tone\\0two", "\"data\":[\"one\",\"two\"]"},
        {{"Bytes", "REG_BINARY", "00ff10"}, "Bytes\tREG_BINARY\t00ff10", "\"data\":\"00ff10\""},
        {{"Latin", "REG_SZ", "caf\xe9"}, "Latin\tREG_SZ\tcaf\xe9", "\"data\":\"caf\\udce9\""},
        {{"", "REG_SZ", "default"}, "\tREG_SZ\tdefault", "\"name\":\"\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"reg", "set", key};
        args.insert(args.end(), c.set.begin(), c.set.end());
        const ToolRun set = qxprop(args);
        ASSERT_EQ(set.exit, 0) << c.set[0] << ": " << set.err;
        const ToolRun q = qxprop({"reg", "query", key, c.set[0]});
        EXPECT_EQ(q.out, c.plain + "\n") << c.set[0];
        const ToolRun j = qxprop({"reg", "query", key, c.set[0], "--json"});
        EXPECT_TRUE(contains(j.out, c.json)) << j.out;
    }
    // The whole key: values in the order they were first written, then subkeys.
    ASSERT_EQ(qxprop({"reg", "set", key + "\\Sub", "X", "REG_DWORD", "1"}).exit, 0);
    const ToolRun all = qxprop({"reg", "query", key});
    if (qxtest::registryKeepsWriteOrder()) { // Wine's registry lists values by name
        EXPECT_TRUE(contains(all.out, "    Text\tREG_SZ\ta b\n    Path\t")) << all.out;
    }
    EXPECT_TRUE(contains(all.out, "    (Default)\tREG_SZ\tdefault\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "\nSoftware\\QxpropTool\\Values\\Sub\n")) << all.out;
    EXPECT_TRUE(contains(qxprop({"reg", "query", key, "--json"}).out, "\"subkeys\":[\"Sub\"]"));
    EXPECT_EQ(qxprop({"reg", "list", "HKCU\\Software\\QxpropTool"}).out, "Values\n  Sub\n");

    EXPECT_EQ(qxprop({"reg", "delete", key, "Text"}).exit, 0);
    EXPECT_EQ(qxprop({"reg", "query", key, "Text"}).exit, 1);
    EXPECT_EQ(qxprop({"reg", "delete", "HKCU\\Software\\QxpropTool"}).exit, 0);
    EXPECT_TRUE(contains(qxprop({"reg", "query", key}).err, "no such key (ERROR_FILE_NOT_FOUND, 2)"));
}

TEST_F(QxpropTool, CommonDocumentsValueOfTheMachineHive) {
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    ASSERT_EQ(qxprop({"reg", "set", "--scope", "machine", key, "Common Documents", "REG_EXPAND_SZ",
                      "%QXPROP_TEST_TMP%/docs"}).exit, 0);
    const ToolRun j = qxprop({"reg", "query", "HKLM\\" + key, "Common Documents", "--json"});
    EXPECT_EQ(j.out, "{\"name\":\"Common Documents\",\"type\":\"REG_EXPAND_SZ\",\"data\":\"%QXPROP_TEST_TMP%/docs\"}\n");
    EXPECT_EQ(qxprop({"reg", "query", key, "Common Documents"}).exit, 1); // the user hive has none
    EXPECT_EQ(qxprop({"reg", "delete", "--scope=machine", key, "Common Documents"}).exit, 0);
}

TEST_F(QxpropTool, FailuresExitNonZeroWithOneLineNamingTheCode) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"show"}, 2, "show needs one FILE-OR-SETTING"},
        {{"show", "/nonexistent/x.xml"}, 1,
         "cannot load the setting file '/nonexistent/x.xml': No such file or directory "
         "(PROPHANDLING_LIST_CANT_ACCESS_DATA, -2025)"},
        {{"show", "--registry", "NoSuchToolSetting"}, 1,
         "cannot load the registry setting 'NoSuchToolSetting' of HKEY_CURRENT_USER: no such setting"},
        {{"show", "x.xml", "--scope", "galaxy"}, 2, "unknown scope 'galaxy'"},
        {{"convert", "/nonexistent/x.xml", "reg:X"}, 1, "PROPHANDLING_LIST_CANT_ACCESS_DATA"},
        {{"reg", "query", "Software\\NoSuchKey"}, 1,
         "cannot read key 'HKEY_CURRENT_USER\\Software\\NoSuchKey': no such key (ERROR_FILE_NOT_FOUND, 2)"},
        {{"reg", "query", "HKLM\\Software\\NoSuchKey", "V"}, 1,
         "cannot read key 'HKEY_LOCAL_MACHINE\\Software\\NoSuchKey': no such key"},
        {{"reg", "set", "K", "V", "REG_DWORD", "0x100000000"}, 2, "is no REG_DWORD number"},
        {{"reg", "set", "K", "V", "REG_DWORD", "-1"}, 2, "is no REG_DWORD number"},
        {{"reg", "set", "K", "V", "REG_BINARY", "0g"}, 2, "is no hex data"},
        {{"reg", "set", "K", "V", "REG_LINK", "x"}, 2, "unknown type 'REG_LINK'"},
        {{"reg", "set", "K", "V", "REG_SZ", "a", "b"}, 2, "takes exactly one DATA"},
        {{"reg", "set", std::string(300, 'k'), "V", "REG_SZ", "a"}, 1, "(ERROR_INVALID_PARAMETER, 87)"},
        {{"reg", "delete", "HKCU"}, 2, "refusing to delete a whole hive"},
        {{"reg", "list", "--json"}, 2, "--json is for reg query"},
        {{"reg", "query", "K", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"reg", "list", "K", "-r"}, 2, "-r is for reg query of a whole key"},
    };
    for (const Case& c : cases) {
        const ToolRun r = qxprop(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.exit, c.exit) << line << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << line << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << r.err;
        EXPECT_EQ(r.err.rfind("qxprop: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << line << r.out;
        EXPECT_FALSE(contains(r.err, "failed:")) << r.err; // what failed, not which call
    }
}

// A store that cannot be opened is named with its file and the way out.
TEST_F(QxpropTool, AHiveThatCannotBeOpenedIsNamedWithTheRemedy) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system registry: no hive file that could not be opened";
#endif
    const std::string dir = qxtest::makeTempDir("tool-hive");
    const std::string blocked = dir + "/a-file/registry"; // below a file: no folder can be made
    writeFile(dir + "/a-file", "");
    const ToolRun r = qxprop({"reg", "set", "--scope", "machine", "SOFTWARE\\X", "V", "REG_SZ", "v"},
                             {"QXPROP_REGISTRY_DIR=" + blocked});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(contains(r.err, "cannot write value 'V' of key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\X': ")) << r.err;
    EXPECT_TRUE(contains(r.err, blocked + "/machine.db")) << r.err;
    EXPECT_TRUE(contains(r.err, "QXPROP_REGISTRY_DIR")) << r.err;
    EXPECT_TRUE(contains(r.err, "(ERROR_CANTOPEN, 1011)")) << r.err;
}

// A cut-off or broken setting file is refused with its place; nothing is shown or stored.
TEST_F(QxpropTool, AFileThatIsNotWellFormedIsRefusedWithLineAndColumn) {
    const ComponentHandle cam = makeCamera();
    const std::string dir = qxtest::makeTempDir("tool-broken");
    ASSERT_EQ(qxPropListExport(cam, (dir + "/whole.xml").c_str(), kFlags, QXPROP_SCOPE_USER), 0);
    const std::string whole = qxtest::readFile(dir + "/whole.xml");
    struct Case {
        const char* file;
        std::string content, where;
    };
    const Case cases[] = {
        {"half.xml", whole.substr(0, whole.size() / 2), "line "},
        {"tail.xml", whole.substr(0, whole.rfind('<')), "line "},
        {"tag.xml", "<?xml version=\"1.0\"?>\n<PropertyList name=\"A\">\n  <Property name=\"B\"",
         "line 3, column 3: unclosed token"},
        {"mismatch.xml", "<PropertyList>\n</Property>\n", "line 2, column 3: mismatched tag"},
    };
    for (const Case& c : cases) {
        const std::string file = dir + "/" + c.file;
        writeFile(file, c.content);
        for (const auto& args : {std::vector<std::string>{"show", file},
                                 std::vector<std::string>{"convert", file, dir + "/out.xml"},
                                 std::vector<std::string>{"convert", file, "reg:ToolBroken"}}) {
            const ToolRun r = qxprop(args);
            EXPECT_EQ(r.exit, 1) << c.file << " " << args[0];
            EXPECT_TRUE(r.out.empty()) << c.file << r.out;
            EXPECT_TRUE(contains(r.err, "qxprop: cannot load the setting file '" + file +
                                            "': not well-formed XML, " + c.where)) << r.err;
            EXPECT_TRUE(contains(r.err, "(PROPHANDLING_INVALID_FILE_CONTENT, -2035)\n")) << r.err;
        }
        EXPECT_NE(qxtest::readFile(dir + "/out.xml").size(), whole.size()); // nothing written
        EXPECT_NE(qxDoesSettingExist("ToolBroken", sfRegistry, QXPROP_SCOPE_USER), 0);
    }
}

// -r shows a stored setting whole: its key, and the keys of its lists below it.
TEST_F(QxpropTool, RecursiveQueryShowsEveryKeyOfASetting) {
    const ComponentHandle cam = makeCamera();
    ASSERT_EQ(qxPropListExport(cam, "ToolTree", kFlags | sfRegistry, QXPROP_SCOPE_USER), 0);
    std::vector<std::string> keys;
    const ToolRun plain = qxprop({"reg", "query", "-r", "HKCU\\SOFTWARE\\BRELDON\\Settings\\ToolTree"});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    const ToolRun one = qxprop({"reg", "query", "HKCU\\SOFTWARE\\BRELDON\\Settings\\ToolTree"});
    // Every key that the one-level form names as a subkey comes with its own values in -r.
    size_t at = 0;
    int subkeys = 0;
    while ((at = one.out.find("\nSOFTWARE\\BRELDON\\Settings\\ToolTree\\", at)) != std::string::npos) {
        const std::string key = one.out.substr(at + 1, one.out.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(contains(plain.out, "\n\n" + key + "\n    ")) << key << "\n" << plain.out;
        ++subkeys;
        ++at;
    }
    EXPECT_GT(subkeys, 0) << one.out;
    EXPECT_GT(plain.out.size(), one.out.size());
    EXPECT_TRUE(contains(plain.out, "1099511627776")) << plain.out; // Inner/Depth, two levels down

    const ToolRun json = qxprop({"reg", "query", "--recursive", "--json",
                                 "HKCU\\SOFTWARE\\BRELDON\\Settings\\ToolTree"});
    ASSERT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    EXPECT_TRUE(contains(json.out, "\"subkeys\":[{\"key\":\"SOFTWARE\\\\BRELDON")) << json.out;
    EXPECT_TRUE(contains(json.out, "1099511627776")) << json.out;
    EXPECT_EQ(qxDeleteSetting("ToolTree", sfRegistry, QXPROP_SCOPE_USER), 0);
}


// Every field that show --json writes is explained by show --help.
TEST_F(QxpropTool, ShowHelpNamesEveryJsonField) {
    const ComponentHandle cam = makeCamera();
    const ComponentHandle doc = qxprop::List::view(cam).find("Gain").handle();
    TypedValue text = {};
    text.type = ptString;
    text.value.s = "documented";
    ASSERT_EQ(qxCompSetParam(doc, cpDocString, &text, 1, 0), 0);
    const std::string file = qxtest::makeTempDir("tool-fields") + "/cam.xml";
    ASSERT_EQ(qxPropListExport(cam, file.c_str(), kFlags | sfDocStrings, QXPROP_SCOPE_USER), 0);
    const ToolRun j = qxprop({"show", file, "--json"});
    ASSERT_EQ(j.exit, 0) << j.err;
    const std::string help = qxprop({"show", "--help"}).out;
    std::set<std::string> fields;
    for (size_t at = j.out.find("\":"); at != std::string::npos; at = j.out.find("\":", at + 1)) {
        const size_t start = j.out.rfind('"', at - 1);
        const std::string field = j.out.substr(start, at - start + 1);
        if (j.out[start - 1] == '{' || j.out[start - 1] == ',') fields.insert(field);
    }
    for (const char* expected : {"\"doc\"", "\"limits\"", "\"dictionary\"", "\"components\""})
        EXPECT_EQ(fields.count(expected), 1u) << expected << " not in the output:\n" << j.out;
    for (const std::string& f : fields) EXPECT_TRUE(contains(help, f)) << f << "\n" << help;
}

TEST_F(QxpropTool, HelpForEveryCommand) {
    for (const auto& [args, head] : {std::pair<std::vector<std::string>, std::string>{{"--help"}, "usage: qxprop COMMAND"},
                                     {{"show", "--help"}, "usage: qxprop show"},
                                     {{"convert", "-h"}, "usage: qxprop convert"},
                                     {{"reg", "--help"}, "usage: qxprop reg query"},
                                     {{"reg", "set", "--help"}, "usage: qxprop reg query"}}) {
        const ToolRun r = qxprop(args);
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

} // namespace

namespace {

// Empty texts among a property's values are shown in their places.
TEST_F(QxpropTool, RegQueryShowsEmptyStringsOfAMultiString) {
    ComponentHandle list = 0, h = 0xFFFF;
    ASSERT_EQ(qxPropListCreate(&list, "Gaps", 0, 3), 0);
    lists_.push_back(list);
    ASSERT_EQ(qxPropListRegisterProp(list, "Texts", vtString, 3, 3, nullptr, &h), 0);
    const char* texts[] = {"", "mid", ""};
    ValArray a{vtString, 0, 3, texts};
    ASSERT_EQ(qxPropSetVal(h, &a, 0, 1, nullptr, 0, 1), 0);
    ASSERT_EQ(qxPropListExport(list, "ToolGaps", sfRegistry, QXPROP_SCOPE_USER), 0);
    const std::string key = "HKCU\\SOFTWARE\\BRELDON\\Settings\\ToolGaps\\Gaps\\Texts";
    EXPECT_EQ(qxprop({"reg", "query", key, "data"}).out, "data\tREG_MULTI_SZ\t\\0mid\\0\n");
    EXPECT_TRUE(contains(qxprop({"reg", "query", key, "data", "--json"}).out, "\"data\":[\"\",\"mid\",\"\"]"));
    EXPECT_EQ(qxDeleteSetting("ToolGaps", sfRegistry, QXPROP_SCOPE_USER), 0);
}

} // namespace
