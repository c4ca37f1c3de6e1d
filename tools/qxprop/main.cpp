// qxprop: look at and convert settings, and read and change the registry store, from the shell.
// Settings go through the library's own import and export (the C API); the raw registry commands
// use the store's C++ interface directly.
#include "Json.h"
#include "Live.h"

#include "platform/Registry.h"
#include "qxPropHandling.h"
#include "setting/Setting.h"

#include <expat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <vector>

using qx::platform::RegHive;
using qx::platform::RegistryKey;
using qx::platform::RegResult;
using qx::platform::RegType;
using qxtool::jsonString;
using qxtool::plainText;

namespace {

// These values are the process exit status, so scripts depend on them. The helper a path returns
// through decides the code: usage() gives 2, failure() and its wrappers give 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the library or the store refused
constexpr int kExitUsage = 2;  // the command line is wrong

// ---- help ---------------------------------------------------------------------------------------

const char* const kHelpMain =
    "usage: qxprop COMMAND [ARGS] [--help]\n"
    "\n"
    "Commands:\n"
    "  show FILE-OR-SETTING [--registry] [--scope user|machine] [--json]\n"
    "                       a setting as an indented tree with types, values, limits and flags\n"
    "  convert SOURCE DEST [--scope user|machine]\n"
    "                       copy a setting between an XML file and the registry store\n"
    "  reg query|set|delete|list ...\n"
    "                       read and change the registry store directly\n"
    "  live [PID tree|get|set|restore|call|watch|dump|load ...] [--json]\n"
    "                       the running processes with a live view, and their trees\n"
    "  serve PID            a property browser for a running process, in the web browser\n"
    "\n"
    "Exit codes: 0 success, 1 the operation failed (one line on stderr says what failed and why,\n"
    "with the error code in parentheses), 2 the command line is wrong. 'qxprop COMMAND --help'\n"
    "tells more.\n";

// The --json part describes what toJson() writes, and the limit names are those of kLimits. A
// change to either belongs in this text too.
const char* const kHelpShow =
    "usage: qxprop show FILE-OR-SETTING [--registry] [--scope user|machine] [--json]\n"
    "\n"
    "Loads the setting through the library's import and prints it as an indented tree: every\n"
    "list and property (type, values, limits, dictionary, flags). Methods are not shown: the\n"
    "import skips a file's Method elements, as it has no function to make a method of.\n"
    "  FILE-OR-SETTING  an XML setting file (\".xml\" is added when missing), or with --registry a\n"
    "                   registry setting name (stored below SOFTWARE\\BRELDON\\Settings\\)\n"
    "  --registry       read the registry store instead of a file\n"
    "  --scope S        registry hive: user (HKEY_CURRENT_USER, the default) or machine\n"
    "  --json           one JSON object per component, the setting's list at the top:\n"
    "                     every one: \"name\", \"kind\" (list or property), \"type\" (its type\n"
    "                       text), \"flags\" (a list of flag names), \"doc\" (only when it has one)\n"
    "                     a list: \"components\" (a list of these objects)\n"
    "                     a property: \"values\" (texts), \"limits\" ({\"min\", \"max\", \"inc\",\n"
    "                       \"default\", \"maxBinaryBufferSize\"}: those it has, as texts; {} for\n"
    "                       none), \"dictionary\" ([{\"name\", \"value\"}]; [] for none)\n"
    "A file that is not well-formed XML is refused with its line and column.\n";

const char* const kHelpConvert =
    "usage: qxprop convert SOURCE DEST [--scope user|machine]\n"
    "\n"
    "Loads SOURCE and stores it as DEST through the library's import and export, with limits,\n"
    "translation dictionaries, documentation texts, display names and read-only components.\n"
    "A setting written reg:NAME is the registry setting NAME; anything else is an XML file.\n"
    "  qxprop convert camera.xml reg:Camera      file to registry\n"
    "  qxprop convert reg:Camera copy.xml        registry to file\n"
    "  --scope S   registry hive: user (the default) or machine\n";

const char* const kHelpReg =
    "usage: qxprop reg query KEY [VALUE] [-r|--recursive] [--json] [--scope user|machine]\n"
    "       qxprop reg set KEY VALUE TYPE DATA... [--scope user|machine]\n"
    "       qxprop reg delete KEY [VALUE] [--scope user|machine]\n"
    "       qxprop reg list [KEY] [--scope user|machine]\n"
    "\n"
    "KEY is a path of key names separated by backslashes, below the hive; a leading HKCU\\,\n"
    "HKEY_CURRENT_USER\\, HKLM\\ or HKEY_LOCAL_MACHINE\\ chooses the hive instead of --scope. VALUE\n"
    "\"\" is the key's default value.\n"
    "  query   the key's values and subkeys, or the one value; -r also every key below it\n"
    "          (a setting is a tree of keys); --json for other tools (a byte of a text that\n"
    "          is no UTF-8 comes as \\udcXX, as Python's surrogateescape reads it)\n"
    "  set     creates the key when missing; TYPE and DATA:\n"
    "            REG_SZ TEXT, REG_EXPAND_SZ TEXT (%NAME% is expanded when read),\n"
    "            REG_DWORD N, REG_QWORD N (decimal or 0x hex), REG_MULTI_SZ TEXT..., REG_BINARY HEX\n"
    "  delete  the value, or without VALUE the key with everything below it\n"
    "  list    the tree of keys below KEY (the whole hive without KEY)\n"
    "\n"
    "The log directory follows the machine hive's \"Common Documents\" value, for example:\n"
    "  qxprop reg set --scope machine 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
    "Folders' \\\n"
    "      'Common Documents' REG_EXPAND_SZ '%HOME%/Documents'\n"
    "(the environment setting QXPROP_COMMON_DOCUMENTS wins over it). The machine hive is a system\n"
    "file: changing it needs root, unless QXPROP_REGISTRY_DIR names a folder of yours for both hives.\n";

// ---- errors -------------------------------------------------------------------------------------

int usage(const std::string& message) {
    // The message is printed as it stands, so callers put words taken from the command line
    // through plainText() before they pass them in.
    std::fprintf(stderr, "qxprop: %s (see 'qxprop --help')\n", message.c_str());
    return kExitUsage;
}

// One line: what failed for the user, why, and the code behind it in parentheses.
int failure(const std::string& what, const std::string& cause, const char* codeName, long code) {
    // Both texts may carry names from the command line or the store, so they go through
    // plainText() here and callers hand them over raw. The code is a long so that library codes
    // and registry codes fit the same line.
    std::fprintf(stderr, "qxprop: %s: %s (%s, %ld)\n", plainText(what).c_str(),
                 plainText(cause).c_str(), codeName, code);
    return kExitFailed;
}

// Takes the code's name from the library itself, so the name and the number in the parentheses
// belong together. The caller words the cause, because the code alone seldom tells the user what
// to do.
int libraryFailure(const std::string& what, const std::string& cause, int rc) {
    return failure(what, cause, qxPropHandlingErrorCodeToString(rc), rc);
}

// Why a file cannot be read, or a folder not written, in the system's words; empty when it can.
std::string accessProblem(const std::string& path, int mode) {
    // access() sets errno when it fails, and regCause() reads that errno after this call returns.
    // Keep any further system call out of this function.
    return ::access(path.c_str(), mode) == 0 ? std::string() : std::strerror(errno);
}

// Gives the folder whose write permission decides whether a new file can be created: "a/b.xml"
// gives "a", "b.xml" gives "." and "/b.xml" gives "/". The root case is separate because cutting
// at position 0 would leave an empty path.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The library refuses a setting file that is not well-formed XML, with a code only; the user needs
// the place. Empty when the file parses (or cannot be read: the library reports that).
std::string xmlProblem(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // The extra parentheses around the first iterator are needed: without them the compiler takes
    // the line for the declaration of a function named text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    XML_Parser parser = XML_ParserCreate(nullptr);
    // Without a parser there is nothing to report, so the empty result lets load() go on to the
    // library's import, which then gives the verdict.
    if (!parser) return "";
    std::string problem;
    // The last argument 1 marks the text as the whole document, so a file that breaks off inside
    // an element, or an empty one, counts as an error too. Expat counts lines from 1 but columns
    // from 0, hence the + 1. The message must be built before XML_ParserFree(), since it asks the
    // parser for the place.
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR)
        problem = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                  std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ": " +
                  XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return problem;
}

// Gives the symbolic name that regFailure() prints next to the number. A code without a case here
// still reaches the user through the number.
const char* regErrorName(RegResult rc) {
    using namespace qx::platform;
    switch (rc) {
    case kRegSuccess: return "ERROR_SUCCESS";
    case kRegFileNotFound: return "ERROR_FILE_NOT_FOUND";
    case kRegAccessDenied: return "ERROR_ACCESS_DENIED";
    case kRegInvalidHandle: return "ERROR_INVALID_HANDLE";
    case kRegNotEnoughMemory: return "ERROR_NOT_ENOUGH_MEMORY";
    case kRegInvalidData: return "ERROR_INVALID_DATA";
    case kRegInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case kRegDiskFull: return "ERROR_DISK_FULL";
    case kRegBusy: return "ERROR_BUSY";
    case kRegNoMoreItems: return "ERROR_NO_MORE_ITEMS";
    case kRegBadDb: return "ERROR_BADDB";
    case kRegCantOpen: return "ERROR_CANTOPEN";
    case kRegCantRead: return "ERROR_CANTREAD";
    case kRegCantWrite: return "ERROR_CANTWRITE";
    case kRegIoFailed: return "ERROR_REGISTRY_IO_FAILED";
    case kRegKeyDeleted: return "ERROR_KEY_DELETED";
    case kRegChildMustBeVolatile: return "ERROR_CHILD_MUST_BE_VOLATILE";
    case kRegUnsupportedType: return "ERROR_UNSUPPORTED_TYPE";
    default: return "UNKNOWN_ERROR";
    }
}

const char* hiveName(RegHive hive) {
    return hive == RegHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Builds the wording used in the error messages, such as key 'HKEY_CURRENT_USER\Software'. An
// empty path means the hive itself and gets no backslash after the hive name.
std::string keyText(RegHive hive, const std::string& path) {
    return "key '" + std::string(hiveName(hive)) + (path.empty() ? "" : "\\") + path + "'";
}

// Turns a store code into words for the user. The value flag matters for "not found" alone: the
// store uses one code for a missing key and a missing value, so the caller has to say which of the
// two it was asking for.
std::string regCause(RegResult rc, RegHive hive, bool value) {
    using namespace qx::platform;
    switch (rc) {
    case kRegFileNotFound: return value ? "no such value" : "no such key";
    case kRegCantOpen:
    case kRegCantRead:
    case kRegCantWrite:
    case kRegAccessDenied: {
#if defined(_WIN32)
        if (hive == RegHive::LocalMachine) return "the registry refused the change; HKEY_LOCAL_MACHINE needs administrator rights";
        return "the registry refused the change";
#endif
        // The four access codes do not say what stands in the way, so the hive file is probed here
        // to find the system's own reason, such as a missing permission. If no probe finds one,
        // the message goes out without the part in parentheses.
        const std::string file = registryHivePath(hive);
        std::string why = accessProblem(file, R_OK | W_OK);
        // When the file is missing, or is itself accessible, the folder is the next suspect, as a
        // new file has to be created there. The errno tested is the one left by the
        // accessProblem() call just above, so nothing that can change errno may come between the
        // two lines.
        if (why.empty() || errno == ENOENT) why = accessProblem(folderOf(file), W_OK);
        std::string cause = "cannot open or change the hive file " + file + (why.empty() ? "" : " (" + why + ")");
#if !defined(_WIN32)
        // The effective user counts here, so a process running as root is not told to become root;
        // it gets the general hint below instead.
        if (hive == RegHive::LocalMachine && ::geteuid() != 0)
            return cause + "; the machine hive needs root, or QXPROP_REGISTRY_DIR set to a folder of yours";
#endif
        return cause + "; QXPROP_REGISTRY_DIR chooses the folder of the hive files";
    }
    case kRegInvalidParameter: return "a name that is too long or not allowed";
    case kRegBusy: return "another process keeps the store locked";
    case kRegDiskFull: return "the disk is full";
    case kRegBadDb: return "the hive file " + registryHivePath(hive) + " is damaged";
    default: return "the registry store failed";
    }
}

// what: what failed, for example "cannot read key 'HKEY_CURRENT_USER\\Software'".
int regFailure(const std::string& what, RegResult rc, RegHive hive, bool value = false) {
    return failure(what, regCause(rc, hive, value), regErrorName(rc), rc);
}

// ---- arguments ----------------------------------------------------------------------------------

struct Args {
    // Words that are no options, in their order. For reg commands the first is the subcommand, so
    // KEY is at index 1, VALUE at 2 and TYPE at 3.
    std::vector<std::string> positional;
    bool help = false, json = false, registry = false, recursive = false;
    bool scopeGiven = false;
    unsigned scope = QXPROP_SCOPE_USER;
    // Empty when the line parsed. Callers test help first, so a --help that stands before a wrong
    // option still prints the help; after one it is not reached, because parsing stops at the
    // first error.
    std::string error;
};

// Options may stand anywhere; "--" ends them (for values that start with "-").
Args parseArgs(int argc, char** argv, int first, bool allowJson, bool allowRegistry,
               bool allowRecursive = false) {
    // The allow flags make an option unknown to commands that have no use for it: "convert --json"
    // ends in the unknown option branch rather than being silently ignored.
    Args a;
    bool options = true;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h")) {
            a.help = true;
        } else if (options && allowJson && arg == "--json") {
            a.json = true;
        } else if (options && allowRecursive && (arg == "-r" || arg == "--recursive")) {
            a.recursive = true;
        } else if (options && allowRegistry && arg == "--registry") {
            a.registry = true;
        } else if (options && (arg == "--scope" || arg.rfind("--scope=", 0) == 0)) {
            std::string v;
            // Both "--scope machine" and "--scope=machine" are taken. The first form uses up the
            // next word whatever it is, so "--scope --json" reports an unknown scope "--json". In
            // the second form the value starts at character 8, the length of "--scope=".
            if (arg == "--scope") {
                if (i + 1 >= argc) {
                    a.error = "--scope needs user or machine";
                    return a;
                }
                v = argv[++i];
            } else {
                v = arg.substr(8);
            }
            if (v == "user") a.scope = QXPROP_SCOPE_USER;
            else if (v == "machine") a.scope = QXPROP_SCOPE_MACHINE;
            else {
                a.error = "unknown scope '" + plainText(v) + "' (user or machine)";
                return a;
            }
            a.scopeGiven = true;
        } else if (options && arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            a.error = "unknown option '" + plainText(arg) + "'";
            return a;
        } else {
            a.positional.push_back(arg);
        }
    }
    return a;
}

// ---- reading the tree through the C API ---------------------------------------------------------

bool getParam(ComponentHandle h, int id, TypedValue& out, const TypedValue* in = nullptr,
              size_t n = 0) {
    // The output is cleared before the call, so a refused request leaves no leftovers from an
    // earlier one in it.
    out = TypedValue{};
    return qxCompGetParam(h, id, in, n, &out, 1) == PROPHANDLING_NO_ERROR;
}

// The fallback also covers a failed request. With the default, a handle that cannot be read
// becomes QXPROP_INVALID_HANDLE, which is what ends the sibling walk in readChildren(). Callers
// that ask for a count or a type pass 0 instead.
uint32_t getU32(ComponentHandle h, int id, uint32_t fallback = QXPROP_INVALID_HANDLE) {
    TypedValue out;
    return getParam(h, id, out) ? out.value.u : fallback;
}

// The text is copied into a std::string at once, so the tree keeps no pointer that belongs to the
// library. A null text and a refused request both give an empty string.
std::string getString(ComponentHandle h, int id) {
    TypedValue out;
    return getParam(h, id, out) && out.value.s ? out.value.s : "";
}

std::string getBufferText(ComponentHandle h, int id, const char* separator = nullptr) {
    // Here the caller supplies the memory: the first input tells the library the size of the
    // buffer and the output value carries its address. The separator is a second input that is
    // counted in only when there is one; the flags text asks for "|", where toJson() later splits
    // it.
    std::vector<char> buf(512);
    TypedValue in[2] = {};
    in[0].type = ptUInt;
    in[0].value.u = static_cast<uint32_t>(buf.size());
    in[1].type = ptString;
    in[1].value.s = separator;
    TypedValue out{};
    out.value.p = buf.data();
    if (qxCompGetParam(h, id, in, separator ? 2 : 1, &out, 1) != PROPHANDLING_NO_ERROR) return "";
    return buf.data();
}

template <class Call>
bool readText(Call&& call, std::string& out) {
    // Two calls: the first without a buffer asks for the size, the second fills the buffer. A
    // first call that reports another code is still accepted as long as it gave a size.
    size_t size = 0;
    if (call(nullptr, &size) != PROPHANDLING_INPUT_BUFFER_TOO_SMALL && size == 0) return false;
    std::string buf(size, '\0');
    if (call(buf.data(), &size) != PROPHANDLING_NO_ERROR) return false;
    // The size counts the closing zero, which a std::string must not contain: for "abc" the
    // library reports 4 and the text is cut to 3. On failure out stays as the caller left it.
    buf.resize(size ? size - 1 : 0);
    out = std::move(buf);
    return true;
}

struct Limit {
    const char* name;
    int key;
};
// One table serves both output forms: the name is the label in the text and the key in the JSON,
// and the order here is the order of output. A further limit needs just a row here and its mention
// in kHelpShow.
constexpr Limit kLimits[] = {{"min", plMin},
                             {"max", plMax},
                             {"inc", plInc},
                             {"default", plDefault},
                             {"maxBinaryBufferSize", plMaxBinaryBufferSize}};

// A copy of one component and all that was read below it, free of library handles, so printing
// needs no further library calls. The kind decides what is filled: children for a list, signature
// for a method, and values, limits and dictionary for a property.
struct Node {
    std::string name, kind, typeText, flags, signature, doc;
    std::vector<std::string> values;
    std::vector<std::pair<std::string, std::string>> limits, dictionary;
    std::vector<Node> children;
};

std::vector<std::string> propertyValues(ComponentHandle h) {
    std::vector<std::string> values;
    const uint32_t count = getU32(h, cpValCount, 0);
    // The index is passed on as an int, so the upper bound keeps the cast from turning negative. A
    // value that cannot be read is kept as an empty text, so that the later ones hold their
    // positions.
    for (uint32_t i = 0; i < count && i < 0x7FFFFFFFu; ++i) {
        std::string v;
        if (!readText([&](char* b, size_t* s) {
                return qxPropGetValAsStringEx(h, nullptr, b, s, static_cast<int>(i));
            }, v))
            v.clear();
        values.push_back(std::move(v));
    }
    return values;
}

// Declared ahead because readChildren() and readComponent() call each other, one step deeper per
// level of nesting.
Node readComponent(ComponentHandle h, int depth);

void readChildren(ComponentHandle listOwn, Node& node, int depth) {
    if (depth > 64) return; // settings nest far less; a cycle must not run away
    // Follows the sibling links from the list's first entry. The walk ends at an invalid handle,
    // which getU32() also gives on failure, or at a handle whose low 16 bits mark the list itself,
    // the other way the chain can end.
    for (ComponentHandle e = getU32(listOwn, cpFirstSibling);
         e != QXPROP_INVALID_HANDLE && (e & 0xFFFFu) != QXPROP_LIST_ITSELF;
         e = getU32(e, cpNextSibling))
        node.children.push_back(readComponent(e, depth + 1));
}

Node readComponent(ComponentHandle h, int depth) {
    Node n;
    n.name = getString(h, cpName);
    n.typeText = getBufferText(h, cpTypeText);
    n.flags = getBufferText(h, cpFlagsText, "|");
    n.doc = getString(h, cpDocString);
    // If the type cannot be read the fallback 0 is used, and whatever is neither a list nor a
    // method is then handled as a property.
    const uint32_t type = getU32(h, cpType, 0);
    if (type == ctList) {
        n.kind = "list";
        // The handle of an entry and that of the list it stands for are different things: name,
        // flags and type come from the entry, while the children hang on the list's own handle.
        readChildren(getU32(h, cpListOwnHandle), n, depth);
    } else if (type == ctMeth) {
        n.kind = "method";
        n.signature = getString(h, cpMethodSignature);
    } else {
        n.kind = "property";
        n.values = propertyValues(h);
        // Asks whether a limit exists before reading it, so that absent ones are left out instead
        // of shown empty. The limit is then read with the call that reads values, its key standing
        // where propertyValues() passes the index.
        for (const Limit& l : kLimits) {
            TypedValue key{}, out;
            key.type = ptInt;
            key.value.i = l.key;
            std::string v;
            if (getParam(h, cpHasLimit, out, &key, 1) && out.value.u == 1 &&
                readText([&](char* b, size_t* s) {
                    return qxPropGetValAsStringEx(h, nullptr, b, s, l.key);
                }, v))
                n.limits.emplace_back(l.name, v);
        }
        const uint32_t entries = getU32(h, cpTranslationDictSize, 0);
        // An entry comes back as two outputs, the name first and the number second. The first
        // entry that cannot be read ends the loop, and those gathered so far are kept.
        for (uint32_t i = 0; i < entries; ++i) {
            TypedValue in{}, out[2] = {};
            in.type = ptUInt;
            in.value.u = i;
            if (qxCompGetParam(h, cpTranslationDictEntry, &in, 1, out, 2) != 0) break;
            std::string value;
            if (out[1].type == ptDouble) {
                char b[64];
                // 17 significant digits are enough for a double to be read back to exactly the
                // same number, at the price of long forms: 0.1 is printed as 0.10000000000000001.
                std::snprintf(b, sizeof b, "%.17g", out[1].value.d);
                value = b;
            } else if (out[1].type == ptInt) {
                value = std::to_string(out[1].value.i);
            } else {
                value = std::to_string(out[1].value.i64);
            }
            n.dictionary.emplace_back(out[0].value.s ? out[0].value.s : "", value);
        }
    }
    return n;
}

// Prints a component and then its children two spaces further in. Texts that come from the setting
// pass through plainText(), and limits, dictionary and doc get their own lines only when there is
// something to show.
void printPlain(const Node& n, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::printf("%s%s (%s)", indent.c_str(), plainText(n.name).c_str(), n.typeText.c_str());
    if (n.kind == "property") {
        std::printf(" =");
        for (size_t i = 0; i < n.values.size(); ++i)
            std::printf("%s %s", i ? "," : "", plainText(n.values[i]).c_str());
    } else if (n.kind == "method") {
        std::printf(" %s", plainText(n.signature).c_str());
    }
    std::printf(" [%s]\n", n.flags.c_str());
    if (!n.limits.empty()) {
        std::printf("%s  limits:", indent.c_str());
        for (const auto& [k, v] : n.limits) std::printf(" %s=%s", k.c_str(), plainText(v).c_str());
        std::printf("\n");
    }
    if (!n.dictionary.empty()) {
        std::printf("%s  dictionary:", indent.c_str());
        for (const auto& [k, v] : n.dictionary)
            std::printf(" %s=%s", plainText(k).c_str(), v.c_str());
        std::printf("\n");
    }
    if (!n.doc.empty()) std::printf("%s  doc: %s\n", indent.c_str(), plainText(n.doc).c_str());
    for (const Node& c : n.children) printPlain(c, depth + 1);
}

std::string toJson(const Node& n) {
    std::string o = "{\"name\":" + jsonString(n.name) + ",\"kind\":\"" + n.kind +
                    "\",\"type\":" + jsonString(n.typeText) + ",\"flags\":[";
    size_t start = 0;
    bool first = true;
    // Splits the flags text at "|" and drops empty pieces. For "a|bc" the first round takes
    // characters 0 to 1 and moves start to 2; the second finds no further bar, takes "bc" up to
    // the end at 4, and start becomes 5, which ends the loop.
    while (start < n.flags.size()) {
        size_t end = n.flags.find('|', start);
        if (end == std::string::npos) end = n.flags.size();
        if (end > start) {
            o += (first ? "" : ",") + jsonString(n.flags.substr(start, end - start));
            first = false;
        }
        start = end + 1;
    }
    o += "]";
    if (!n.doc.empty()) o += ",\"doc\":" + jsonString(n.doc);
    if (n.kind == "method") o += ",\"signature\":" + jsonString(n.signature);
    // values, limits and dictionary are written for a property even when empty, as the help
    // promises, so a reader of the JSON need not test whether they exist. The doc is different and
    // is left out when empty.
    if (n.kind == "property") {
        o += ",\"values\":[";
        for (size_t i = 0; i < n.values.size(); ++i) o += (i ? "," : "") + jsonString(n.values[i]);
        o += "],\"limits\":{";
        for (size_t i = 0; i < n.limits.size(); ++i)
            o += (i ? "," : "") + jsonString(n.limits[i].first) + ":" + jsonString(n.limits[i].second);
        o += "},\"dictionary\":[";
        // The separator is wrapped in a std::string because a literal follows it, and two
        // character pointers cannot be added. The values loop above does without, since
        // jsonString() already gives a std::string.
        for (size_t i = 0; i < n.dictionary.size(); ++i)
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(n.dictionary[i].first) +
                 ",\"value\":" + jsonString(n.dictionary[i].second) + "}";
        o += "]";
    }
    if (n.kind == "list") {
        o += ",\"components\":[";
        for (size_t i = 0; i < n.children.size(); ++i) o += (i ? "," : "") + toJson(n.children[i]);
        o += "]";
    }
    return o + "}";
}

// ---- settings -----------------------------------------------------------------------------------

// Everything a setting can carry takes part in show and convert.
constexpr unsigned kSettingFlags = sfTranslationDicts | sfIncludeReadOnly | sfDocStrings |
                                   sfConstantsDicts | sfDisplayNames;

// A setting as the user named it: a registry setting name, or a file name still without the ".xml"
// that qx::settingFileName() settles.
struct SettingName {
    std::string name;
    bool registry;
};

SettingName settingName(const std::string& arg, bool registry) {
    // The prefix wins over the flag, so "show reg:Camera" reads the registry without --registry.
    // "reg:Camera" gives the name "Camera"; the prefix is matched in lower case only.
    if (arg.rfind("reg:", 0) == 0) return {arg.substr(4), true};
    return {arg, registry};
}

// The imported list sits in a holder list, so that it has an entry (and with it a name).
class Loaded {
public:
    // Deletes the holder created by load(), after which entry() and list() are no longer to be
    // used. One object has to stay the one owner of its holder, so pass it by reference, as the
    // load() function below does, and load into it once.
    ~Loaded() {
        if (holder_ != QXPROP_INVALID_HANDLE) qxPropListDelete(holder_);
    }
    int load(const SettingName& s, unsigned scope) {
        int rc = qxPropListCreate(&holder_, "qxprop", 0, cfReadAccess | cfWriteAccess);
        if (rc != 0) return rc;
        // The variable works both ways: it goes in as the position at which to insert and comes
        // back as the handle of the new entry, which entry() and list() build on. They are of use
        // only after load() has returned 0.
        entry_ = QXPROP_POS_APPEND;
        return qxPropListImportEx(holder_, &entry_, s.name.c_str(),
                                  kSettingFlags | (s.registry ? unsigned{sfRegistry} : 0u), scope);
    }
    ComponentHandle entry() const { return entry_; }
    // The export in cmdConvert() wants the list itself, whereas readComponent() wants the entry,
    // because the name belongs to the entry.
    ComponentHandle list() const { return getU32(entry_, cpListOwnHandle); }

private:
    ComponentHandle holder_ = QXPROP_INVALID_HANDLE;
    ComponentHandle entry_ = QXPROP_INVALID_HANDLE;
};

std::string settingText(const SettingName& s, unsigned scope) {
    if (s.registry)
        return "registry setting '" + s.name + "' of " +
               (scope == QXPROP_SCOPE_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
    return "setting file '" + qx::settingFileName(s.name) + "'";
}

// Loads s; on failure prints what went wrong (a file's line and column when it is no
// well-formed XML, which the library reports with a code only) and returns the exit code.
int load(Loaded& loaded, const SettingName& s, unsigned scope) {
    const std::string what = "cannot load the " + settingText(s, scope);
    // The syntax check comes before the import, so that a broken file is reported with its place
    // and not just with a code. A file that cannot be opened passes this check and is explained
    // further down by accessProblem().
    if (!s.registry) {
        const std::string problem = xmlProblem(qx::settingFileName(s.name));
        if (!problem.empty())
            return libraryFailure(what, "not well-formed XML, " + problem,
                                  PROPHANDLING_INVALID_FILE_CONTENT);
    }
    const int rc = loaded.load(s, scope);
    if (rc == 0) return kExitOk;
    std::string cause;
    if (!s.registry) {
        cause = accessProblem(qx::settingFileName(s.name), R_OK);
        if (cause.empty()) cause = "the library could not read it as a setting";
    } else if (qxDoesSettingExist(s.name.c_str(), sfRegistry, scope) != 0) {
        // The store tells a missing key from one it cannot read.
        const RegHive hive = scope == QXPROP_SCOPE_MACHINE ? RegHive::LocalMachine : RegHive::CurrentUser;
        const std::string key = "SOFTWARE\\BRELDON\\Settings\\" + s.name;
        RegistryKey found;
        const RegResult open = RegistryKey::root(hive).openKey(key, found);
        // A key that opens is reported as "no such setting" as well: the library has just said
        // that it sees no setting there, so the key alone proves nothing.
        if (open == 0 || open == qx::platform::kRegFileNotFound)
            cause = "no such setting (no key " + key + ")";
        else
            cause = regCause(open, hive, false);
    } else {
        cause = "the library could not read it as a setting";
    }
    return libraryFailure(what, cause, rc);
}

int cmdShow(int argc, char** argv) {
    const Args a = parseArgs(argc, argv, 2, true, true);
    if (a.help) return std::fputs(kHelpShow, stdout), kExitOk;
    if (!a.error.empty()) return usage("show: " + a.error);
    if (a.positional.size() != 1) return usage("show needs one FILE-OR-SETTING");
    const SettingName s = settingName(a.positional[0], a.registry);
    Loaded loaded;
    // load() has already printed the reason when it gives a nonzero value, which is the exit code.
    // The Loaded object has to live until readComponent() is done, as its destructor deletes the
    // list being read.
    if (const int failed = load(loaded, s, a.scope)) return failed;
    const Node root = readComponent(loaded.entry(), 0);
    if (a.json) std::printf("%s\n", toJson(root).c_str());
    else printPlain(root, 0);
    return kExitOk;
}

int cmdConvert(int argc, char** argv) {
    const Args a = parseArgs(argc, argv, 2, false, false);
    if (a.help) return std::fputs(kHelpConvert, stdout), kExitOk;
    if (!a.error.empty()) return usage("convert: " + a.error);
    if (a.positional.size() != 2) return usage("convert needs SOURCE and DEST");
    const SettingName from = settingName(a.positional[0], false);
    const SettingName to = settingName(a.positional[1], false);
    Loaded loaded;
    if (const int failed = load(loaded, from, a.scope)) return failed;
    // One --scope holds for both ends, so converting reg:A to reg:B copies within a single hive.
    // The flags are those of the import, plus sfRegistry when the destination is a registry name.
    const int rc = qxPropListExport(loaded.list(), to.name.c_str(),
                                    kSettingFlags | (to.registry ? unsigned{sfRegistry} : 0u), a.scope);
    if (rc != 0) {
        // For a file the folder's write permission is looked at, since the target may not exist
        // yet. If that gives no reason, the general wording is used.
        std::string cause = to.registry ? std::string()
                                        : accessProblem(folderOf(qx::settingFileName(to.name)), W_OK);
        if (cause.empty()) cause = "the library could not write it";
        return libraryFailure("cannot store the " + settingText(to, a.scope), cause, rc);
    }
    return kExitOk;
}

// ---- the registry store -------------------------------------------------------------------------

const char* typeName(RegType t) {
    switch (t) {
    case RegType::Sz: return "REG_SZ";
    case RegType::ExpandSz: return "REG_EXPAND_SZ";
    case RegType::Binary: return "REG_BINARY";
    case RegType::Dword: return "REG_DWORD";
    case RegType::MultiSz: return "REG_MULTI_SZ";
    case RegType::Qword: return "REG_QWORD";
    default: return "REG_NONE";
    }
}

// Names must match exactly, capitals included, and t stays unchanged when none does. A new type
// also needs a case in typeName(), regSet(), plainData() and jsonData(); without one its data is
// read and shown as hex.
bool typeFromName(const std::string& s, RegType& t) {
    const std::pair<const char*, RegType> names[] = {
        {"REG_SZ", RegType::Sz},       {"REG_EXPAND_SZ", RegType::ExpandSz},
        {"REG_BINARY", RegType::Binary}, {"REG_DWORD", RegType::Dword},
        {"REG_MULTI_SZ", RegType::MultiSz}, {"REG_QWORD", RegType::Qword}};
    for (const auto& [n, v] : names)
        if (s == n) return t = v, true;
    return false;
}

uint64_t littleEndian(std::string_view data) {
    uint64_t v = 0;
    // Runs from the last byte to the first, since the last is the most significant. The bytes 02
    // 01 00 00 give 0, 0, 1 and then 1 * 256 + 2 = 258. Callers check the length with numberData()
    // first, so at most 8 bytes arrive here.
    for (size_t i = data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

std::string hex(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : data) {
        // The cast is needed where char is signed: a byte such as 0xAB would otherwise be
        // negative, and so would the index into digits.
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Numbers are shown only when their data has the size of their type; other data as hex.
bool numberData(const qx::platform::RegValue& v) {
    return (v.type == RegType::Dword && v.data.size() == 4) ||
           (v.type == RegType::Qword && v.data.size() == 8);
}

std::string plainData(const qx::platform::RegValue& v) {
    char b[64]; // "0x" + 16 digits + " (" + 20 digits + ")"
    switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: return plainText(qx::platform::decodeString(v.data));
    case RegType::Dword:
    case RegType::Qword:
        // Data of the wrong length leaves the switch and is shown as hex below, so damaged data
        // stays visible rather than posing as a number. Four bytes 2a 00 00 00 of a REG_DWORD are
        // shown as 0x0000002a (42).
        if (!numberData(v)) break;
        std::snprintf(b, sizeof b, v.type == RegType::Dword ? "0x%08llx (%llu)" : "0x%016llx (%llu)",
                      static_cast<unsigned long long>(littleEndian(v.data)),
                      static_cast<unsigned long long>(littleEndian(v.data)));
        return b;
    case RegType::MultiSz: {
        std::string out;
        bool first = true; // an empty first string keeps its separator too
        for (const std::string& s : qx::platform::decodeMultiString(v.data)) {
            // The strings are joined with a visible backslash and zero, not with a zero byte,
            // which would end the text for printf.
            out += (first ? "" : "\\0") + plainText(s);
            first = false;
        }
        return out;
    }
    default: break;
    }
    return hex(v.data);
}

std::string jsonData(const qx::platform::RegValue& v) {
    switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: return jsonString(qx::platform::decodeString(v.data));
    case RegType::Dword:
    case RegType::Qword:
        if (!numberData(v)) break;
        return std::to_string(littleEndian(v.data));
    case RegType::MultiSz: {
        std::string out = "[";
        // The length of out serves as the test for the first element: it is 1 while just the
        // bracket is there, and an empty string adds its quotes, so the comma stays right after
        // it.
        for (const std::string& s : qx::platform::decodeMultiString(v.data))
            out += (out.size() > 1 ? "," : "") + jsonString(s);
        return out + "]";
    }
    default: break;
    }
    return jsonString(hex(v.data));
}

// Splits a hive prefix off the key path; the path keeps single backslashes between names.
RegHive hiveOf(std::string& path, const Args& a) {
    // The scope option gives the hive unless the path names one itself. The path is changed in
    // place, so callers pass a copy of the argument and use the shortened path from here on.
    RegHive hive = qx::platform::hiveForScope(a.scope);
    const std::pair<const char*, RegHive> prefixes[] = {
        {"HKEY_CURRENT_USER", RegHive::CurrentUser},
        {"HKCU", RegHive::CurrentUser},
        {"HKEY_LOCAL_MACHINE", RegHive::LocalMachine},
        {"HKLM", RegHive::LocalMachine}};
    for (const auto& [p, h] : prefixes) {
        const size_t n = std::strlen(p);
        // A prefix counts only as a whole name, in any letter case: "hkcu\Software" becomes
        // "Software", but a key called "HKCUx" stays a key. A bare "HKLM" leaves an empty path,
        // which the commands take as the hive itself.
        if (path.size() >= n && strncasecmp(path.c_str(), p, n) == 0 &&
            (path.size() == n || path[n] == '\\')) {
            path.erase(0, path.size() == n ? n : n + 1);
            hive = h;
            break;
        }
    }
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return hive;
}

// reg query -r: the key with its values, then every key below it the same way.
RegResult queryTreePlain(const RegistryKey& key, const std::string& path,
                         const std::vector<qx::platform::RegValue>& values, std::string& out, int depth) {
    // The caller has already read this key's values and hands them in, so the output starts with
    // them and the recursion reads just the keys below.
    out += plainText(path) + "\n";
    for (const auto& v : values)
        out += "    " + (v.name.empty() ? std::string("(Default)") : plainText(v.name)) + "\t" +
               typeName(v.type) + "\t" + plainData(v) + "\n";
    std::vector<std::string> subkeys;
    RegResult rc = key.enumSubkeys(subkeys);
    if (rc != 0 || depth > 512) return rc;
    // The first key that cannot be opened or read ends the whole walk with its code. Since
    // regQuery() prints after success alone, no half tree is shown.
    for (const std::string& s : subkeys) {
        RegistryKey sub;
        std::vector<qx::platform::RegValue> subValues;
        rc = key.openKey(s, sub);
        if (rc == 0) rc = sub.readValues(subValues);
        if (rc == 0) {
            out += "\n";
            rc = queryTreePlain(sub, path + (path.empty() ? "" : "\\") + s, subValues, out, depth + 1);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

// The JSON form nests: "subkeys" holds objects of the same shape instead of names.
RegResult queryTreeJson(const RegistryKey& key, const std::string& path,
                        const std::vector<qx::platform::RegValue>& values, std::string& out, int depth) {
    out += "{\"key\":" + jsonString(path) + ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i)
        out += std::string(i ? "," : "") + "{\"name\":" + jsonString(values[i].name) + ",\"type\":\"" +
               typeName(values[i].type) + "\",\"data\":" + jsonData(values[i]) + "}";
    out += "],\"subkeys\":[";
    std::vector<std::string> subkeys;
    RegResult rc = key.enumSubkeys(subkeys);
    if (rc != 0 || depth > 512) return rc;
    for (size_t i = 0; i < subkeys.size(); ++i) {
        RegistryKey sub;
        std::vector<qx::platform::RegValue> subValues;
        rc = key.openKey(subkeys[i], sub);
        if (rc == 0) rc = sub.readValues(subValues);
        if (rc == 0) {
            if (i) out += ",";
            // The path grows by one name per level. Below an empty path no backslash is put in
            // front, so the keys of a whole hive read "Software" and not "\Software".
            rc = queryTreeJson(sub, path + (path.empty() ? "" : "\\") + subkeys[i], subValues, out, depth + 1);
        }
        if (rc != 0) return rc;
    }
    out += "]}";
    // The newline belongs to the outermost object alone, so the nested result is one line of JSON,
    // like that of the other forms.
    if (depth == 0) out += "\n";
    return 0;
}

int regQuery(const Args& a) {
    if (a.positional.size() < 2 || a.positional.size() > 3)
        return usage("reg query needs KEY and at most one VALUE");
    std::string path = a.positional[1];
    const RegHive hive = hiveOf(path, a);
    const RegistryKey root = RegistryKey::root(hive);
    RegistryKey key;
    // The comma expression copies the root key and yields 0 as the result code, so an empty path
    // works on the hive itself without opening anything. The other commands use the same form.
    RegResult rc = path.empty() ? (key = root, 0) : root.openKey(path, key);
    std::vector<qx::platform::RegValue> values;
    std::vector<std::string> subkeys;
    // The values are read even when a single one is asked for. That way a missing or unreadable
    // key is reported as the key's problem before the value is looked up.
    if (rc == 0) rc = key.readValues(values);
    if (rc != 0) return regFailure("cannot read " + keyText(hive, path), rc, hive);
    if (a.positional.size() == 3) {
        const std::string& name = a.positional[2];
        // Type and data are placeholders that queryValue() fills; the name is set here so that the
        // same printing functions can be used as for a listed value.
        qx::platform::RegValue one{name, RegType::None, {}};
        rc = key.queryValue(name, one.type, one.data);
        if (rc != 0)
            return regFailure("cannot read value '" + name + "' of " + keyText(hive, path), rc, hive, true);
        if (a.json)
            std::printf("{\"name\":%s,\"type\":\"%s\",\"data\":%s}\n", jsonString(name).c_str(),
                        typeName(one.type), jsonData(one).c_str());
        else
            std::printf("%s\t%s\t%s\n", plainText(name).c_str(), typeName(one.type),
                        plainData(one).c_str());
        return kExitOk;
    }
    if (a.recursive) {
        // The tree is gathered in memory and written once the walk has succeeded, so a script that
        // reads the output never gets a part of it along with an error.
        std::string out;
        rc = a.json ? queryTreeJson(key, path, values, out, 0) : queryTreePlain(key, path, values, out, 0);
        if (rc != 0) return regFailure("cannot read the keys below " + keyText(hive, path), rc, hive);
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
    rc = key.enumSubkeys(subkeys);
    if (rc != 0) return regFailure("cannot read " + keyText(hive, path), rc, hive);
    if (a.json) {
        std::string o = "{\"key\":" + jsonString(path) + ",\"values\":[";
        for (size_t i = 0; i < values.size(); ++i)
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(values[i].name) +
                 ",\"type\":\"" + typeName(values[i].type) + "\",\"data\":" + jsonData(values[i]) + "}";
        o += "],\"subkeys\":[";
        for (size_t i = 0; i < subkeys.size(); ++i) o += (i ? "," : "") + jsonString(subkeys[i]);
        std::printf("%s]}\n", o.c_str());
        return kExitOk;
    }
    std::printf("%s\n", plainText(path).c_str());
    for (const auto& v : values)
        std::printf("    %s\t%s\t%s\n", v.name.empty() ? "(Default)" : plainText(v.name).c_str(),
                    typeName(v.type), plainData(v).c_str());
    // Subkeys are printed with their path, so that a line can be used as the KEY of the next
    // query. The hive name is not part of it.
    for (const std::string& s : subkeys)
        std::printf("%s%s%s\n", plainText(path).c_str(), path.empty() ? "" : "\\", plainText(s).c_str());
    return kExitOk;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    // strtoull() would take "-1" and wrap it to the largest number, and it skips leading blanks,
    // so such texts are refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // strtoull() reports overflow through errno alone and never clears it, so it has to be 0
    // before the call. The test of *end refuses trailing characters, as in "12x", and max refuses
    // 4294967296 for a REG_DWORD.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool parseHex(const std::string& text, std::string& out) {
    // Spaces, commas and colons are dropped first, so "0a ff", "0a:ff" and "0aff" all give the
    // bytes 10 and 255. An odd number of digits is refused, and an empty text gives zero bytes,
    // which is valid binary data.
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ',' && c != ':') digits += c;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = digits[k];
            const int d = (c >= '0' && c <= '9') ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return true;
}

int regSet(const Args& a) {
    // The count includes the word "set" itself, so 4 stands for set, KEY, VALUE and TYPE. The
    // number of DATA words is judged below, when the type is known.
    if (a.positional.size() < 4) return usage("reg set needs KEY VALUE TYPE DATA");
    std::string path = a.positional[1];
    const std::string& name = a.positional[2];
    RegType type;
    if (!typeFromName(a.positional[3], type))
        return usage("reg set: unknown type '" + plainText(a.positional[3]) + "'");
    const std::vector<std::string> data(a.positional.begin() + 4, a.positional.end());
    // REG_MULTI_SZ takes one string per word, and none at all makes an empty list. The other types
    // need exactly one word, which is why the switch below can use data[0] without a test.
    if (type != RegType::MultiSz && data.size() != 1)
        return usage(std::string("reg set: ") + typeName(type) + " takes exactly one DATA");
    std::string bytes;
    uint64_t number = 0;
    switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz:
        if (data[0].find('\0') != std::string::npos) return usage("reg set: zero byte in text");
        bytes = data[0];
        // The stored data includes the closing zero, as registry text does: "ab" becomes three
        // bytes.
        bytes += '\0';
        break;
    case RegType::Dword:
    case RegType::Qword:
        if (!parseNumber(data[0], type == RegType::Dword ? 0xFFFFFFFFull : ~0ull, number))
            return usage("reg set: '" + plainText(data[0]) + "' is no " + typeName(type) + " number");
        // Written with the lowest byte first, the order littleEndian() reads back: 258 as a
        // REG_DWORD becomes 02 01 00 00.
        for (int i = 0; i < (type == RegType::Dword ? 4 : 8); ++i)
            bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
        break;
    case RegType::MultiSz:
        // In REG_MULTI_SZ data an empty string marks the end of the list, so one in the middle
        // would cut off those after it.
        for (const std::string& s : data)
            if (s.empty()) return usage("reg set: REG_MULTI_SZ strings cannot be empty");
        bytes = qx::platform::encodeMultiString(data);
        break;
    default:
        if (!parseHex(data[0], bytes)) return usage("reg set: '" + plainText(data[0]) + "' is no hex data");
        break;
    }
    // The store is first touched here, after the type and the data have been checked, so a wrong
    // command line does not create a key.
    const RegHive hive = hiveOf(path, a);
    const RegistryKey root = RegistryKey::root(hive);
    RegistryKey key;
    RegResult rc = path.empty() ? (key = root, 0) : root.createKey(path, false, key);
    if (rc == 0) rc = key.setValue(name, type, bytes);
    if (rc != 0) return regFailure("cannot write value '" + name + "' of " + keyText(hive, path), rc, hive);
    return kExitOk;
}

int regDelete(const Args& a) {
    if (a.positional.size() < 2 || a.positional.size() > 3)
        return usage("reg delete needs KEY and at most one VALUE");
    std::string path = a.positional[1];
    const RegHive hive = hiveOf(path, a);
    const RegistryKey root = RegistryKey::root(hive);
    if (a.positional.size() == 3) {
        RegistryKey key;
        RegResult rc = path.empty() ? (key = root, 0)
                                    : root.openKey(path, key, qx::platform::RegAccess::All);
        if (rc == 0) rc = key.deleteValue(a.positional[2]);
        // "Not found" can come from opening the key or from deleting the value. The open key tells
        // them apart: when it is open, the value is what is missing, and regCause() says so.
        if (rc != 0)
            return regFailure("cannot delete value '" + a.positional[2] + "' of " + keyText(hive, path), rc,
                              hive, rc == qx::platform::kRegFileNotFound && key.isOpen());
        return kExitOk;
    }
    // An empty path would empty the whole hive: one mistyped argument must not do that.
    if (path.empty()) return usage("reg delete: refusing to delete a whole hive");
    const RegResult rc = root.deleteTree(path);
    if (rc != 0) return regFailure("cannot delete " + keyText(hive, path), rc, hive);
    return kExitOk;
}

RegResult listTree(const RegistryKey& key, const std::string& path, int depth) {
    std::vector<std::string> subkeys;
    // Lines are printed during the walk, unlike in "reg query -r", so a failure further down comes
    // after the part of the tree that was already listed.
    RegResult rc = key.enumSubkeys(subkeys);
    if (rc != 0 || depth > 512) return rc;
    for (const std::string& s : subkeys) {
        std::printf("%s%s\n", std::string(static_cast<size_t>(depth) * 2, ' ').c_str(),
                    plainText(s).c_str());
        RegistryKey sub;
        rc = key.openKey(s, sub);
        if (rc == 0) rc = listTree(sub, path + "\\" + s, depth + 1);
        if (rc != 0) return rc;
    }
    return 0;
}

int regList(const Args& a) {
    if (a.positional.size() > 2) return usage("reg list takes at most one KEY");
    std::string path = a.positional.size() == 2 ? a.positional[1] : std::string();
    const RegHive hive = hiveOf(path, a);
    const RegistryKey root = RegistryKey::root(hive);
    RegistryKey key;
    RegResult rc = path.empty() ? (key = root, 0) : root.openKey(path, key);
    if (rc == 0) rc = listTree(key, path, 0);
    if (rc != 0) return regFailure("cannot list the keys below " + keyText(hive, path), rc, hive);
    return kExitOk;
}

int cmdReg(int argc, char** argv) {
    const Args a = parseArgs(argc, argv, 2, true, false, true);
    if (a.help) return std::fputs(kHelpReg, stdout), kExitOk;
    if (!a.error.empty()) return usage("reg: " + a.error);
    if (a.positional.empty()) return usage("reg needs query, set, delete or list");
    const std::string& sub = a.positional[0];
    // parseArgs() accepts --json and -r for the whole reg command, as it does not know the
    // subcommand. They are refused here where they would have no effect, including -r together
    // with a single VALUE, where the count is 3 instead of 2.
    if (a.json && sub != "query") return usage("--json is for reg query");
    if (a.recursive && (sub != "query" || a.positional.size() != 2))
        return usage("-r is for reg query of a whole key");
    if (sub == "query") return regQuery(a);
    if (sub == "set") return regSet(a);
    if (sub == "delete") return regDelete(a);
    if (sub == "list") return regList(a);
    return usage("unknown reg command '" + plainText(sub) + "'");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no command");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return std::fputs(kHelpMain, stdout), kExitOk;
    if (cmd == "show") return cmdShow(argc, argv);
    if (cmd == "convert") return cmdConvert(argc, argv);
    if (cmd == "reg") return cmdReg(argc, argv);
    // live and serve get the untouched argument list and parse it themselves, so the options in
    // parseArgs() do not apply to them from here.
    if (cmd == "live") return qxtool::cmdLive(argc, argv);
    if (cmd == "serve") return qxtool::cmdServe(argc, argv);
    return usage("unknown command '" + plainText(cmd) + "'");
}
