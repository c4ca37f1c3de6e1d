// Configuration is read only from files that no other user could have written: on Windows the
// owner and the access list of the file and of every folder above it decide.
#include "../TestSupport.h"

#include "platform/File.h"
#include "platform/WinUtil.h"

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>

namespace {

using qx::platform::FileReadResult;
using qx::platform::Guarded;
using qx::platform::Writers;

std::string mySid() {
    const std::vector<unsigned char>& sid = qx::platform::currentUserSid();
    LPSTR text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidA(const_cast<unsigned char*>(sid.data()), &text)) return "";
    std::string out = text;
    LocalFree(text);
    return out;
}

TEST(FileTrust, OwnerAndAccessListDecideWhoElseCouldWrite) {
    const std::string me = mySid();
    ASSERT_FALSE(me.empty());
    const std::string mine = "O:" + me + "D:(A;;FA;;;" + me + ")(A;;FA;;;SY)";
    struct Case {
        const char* what;
        std::string sddl;
        Guarded kind;
        Writers expected;
        const char* who;
    };
    const Case cases[] = {
        {"own, readable by everyone", mine + "(A;;FR;;;WD)", Guarded::File, Writers::OnlyTrusted, ""},
        {"owned by the administrators", "O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)", Guarded::File, Writers::OnlyTrusted, ""},
        {"owned by another user", "O:ANG:AND:(A;;FA;;;AN)", Guarded::File, Writers::OtherOwner, "S-1-5-7"},
        {"users may write the file", mine + "(A;;FW;;;BU)", Guarded::File, Writers::OthersMayWrite, "S-1-5-32-545"},
        {"users may change its access list", mine + "(A;;WD;;;BU)", Guarded::File, Writers::OthersMayWrite, "S-1-5-32-545"},
        {"users may delete the file", mine + "(A;;SD;;;BU)", Guarded::File, Writers::OthersMayWrite, "S-1-5-32-545"},
        {"no access list at all", "O:" + me, Guarded::File, Writers::OthersMayWrite, "everyone (no access list)"},
        {"an entry only for what is made below", mine + "(A;OIIO;FA;;;WD)", Guarded::File, Writers::OnlyTrusted, ""},
        {"a denial", mine + "(D;;FA;;;WD)", Guarded::File, Writers::OnlyTrusted, ""},
        // Adding entries without deleting or renaming others' is the sticky folder of POSIX.
        {"users may add to the folder", mine + "(A;;FW;;;BU)", Guarded::SharedFolder, Writers::OnlyTrusted, ""},
        {"users may delete in the folder", mine + "(A;;0x40;;;BU)", Guarded::SharedFolder, Writers::OthersMayWrite, "S-1-5-32-545"},
        {"everyone may do anything with the folder", mine + "(A;;GA;;;WD)", Guarded::SharedFolder, Writers::OthersMayWrite, "S-1-1-0"},
        // A private folder (the runtime folder) lets nobody else even add to it.
        {"users may add to a private folder", mine + "(A;;FW;;;BU)", Guarded::PrivateFolder, Writers::OthersMayWrite,
         "S-1-5-32-545"},
        {"a private folder others may read", mine + "(A;;FR;;;WD)", Guarded::PrivateFolder, Writers::OnlyTrusted, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                         nullptr))
            << c.sddl;
        std::string who;
        EXPECT_EQ(qx::platform::whoMayWrite(sd, c.kind, who), c.expected);
        EXPECT_EQ(who, c.who);
        LocalFree(sd);
    }
}

// Grants Everyone write access to path, as another user's program could have been given it.
bool letEveryoneWrite(const std::string& path) {
    PACL old = nullptr, changed = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    EXPLICIT_ACCESSA ea{};
    ea.grfAccessPermissions = FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    ea.Trustee.ptstrName = const_cast<char*>("EVERYONE");
    bool ok = SetEntriesInAclA(1, &ea, old, &changed) == ERROR_SUCCESS &&
              SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, changed, nullptr) == ERROR_SUCCESS;
    LocalFree(changed);
    LocalFree(sd);
    return ok;
}

// Wine keeps access lists as POSIX modes: what Everyone may do is what it can show, and that is
// what these cases change.
TEST(FileTrust, AFileOthersCouldHaveWrittenIsNotRead) {
    struct Case {
        const char* what;
        const char* opened; // relative to the case's folder; empty: nothing
        const char* why;    // empty: read
    };
    const Case cases[] = {
        {"own file in own folders", "", ""},
        {"others may write the file", "conf/flags.qxd", "other users can write it (S-1-1-0)"},
        {"others may write its folder", "conf", "other users can write its folder "},
        {"others may write a folder above it", ".", "other users can write its folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = qxtest::makeTempDir("trust");
        const std::string conf = dir + "/conf";
        ASSERT_TRUE(CreateDirectoryA(conf.c_str(), nullptr));
        const std::string file = conf + "/flags.qxd";
        std::ofstream(file, std::ios::binary) << "content";
        if (*c.opened) {
            ASSERT_TRUE(letEveryoneWrite(std::string(c.opened) == "." ? dir : dir + "/" + c.opened));
        }
        std::string content, why;
        const FileReadResult r = qx::platform::readTrustedFile(file, 1024, content, why);
        if (*c.why) {
            EXPECT_EQ(r, FileReadResult::Untrusted);
            EXPECT_EQ(content, "");
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(r, FileReadResult::Ok) << why;
            EXPECT_EQ(content, "content");
            std::string folderWhy;
            EXPECT_TRUE(qx::platform::folderTrusted(conf, folderWhy)) << folderWhy;
        }
    }
}

// The whole road: a process whose debug-flags file others may write keeps the defaults, says
// why on the debug output, and leaves the file the flags name untouched.
TEST(FileTrust, ADebugFileOthersCouldHaveWrittenIsNotObeyed) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "others may write the file" : "own file");
        const std::string root = qxtest::makeTempDir("trustcfg");
        const std::string logs = root + "/docs/BRELDON/Telquin/Logs";
        std::filesystem::create_directories(logs);
        const std::string victim = root + "/victim.txt", flagsFile = logs + "/qxDebugFlags.qxd";
        std::ofstream(victim, std::ios::binary) << "precious\n";
        std::ofstream(flagsFile, std::ios::binary)
            << "<DebugWriterList>\n  <DebugWriter name=\"qxPropHandling\" flags=\"1110\" outputmask=\"110\" "
               "fileFormat=\"text\" outputfile=\""
            << victim << "\" />\n</DebugWriterList>\n";
        if (open) {
            ASSERT_TRUE(letEveryoneWrite(flagsFile));
        }
        // The child inherits both settings; this process's own output stays where it was.
        qxtest::setEnv("QXPROP_COMMON_DOCUMENTS", (root + "/docs").c_str());
        qxtest::setEnv("QXPROP_DEBUG_OUTPUT", ("file:" + root + "/debug.txt").c_str());
        const int pid = qxtest::spawnHelper("helper_debug", {"run", "out=" + root + "/state.txt"});
        qxtest::setEnv("QXPROP_DEBUG_OUTPUT", "none");
        qxtest::setEnv("QXPROP_COMMON_DOCUMENTS", nullptr);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(qxtest::waitChild(pid), 0);
        const std::string state = qxtest::readFile(root + "/state.txt");
        const std::string debug = qxtest::readFile(root + "/debug.txt");
        if (open) {
            EXPECT_EQ(state.rfind("level=80000000 output=2", 0), 0u) << state;
            EXPECT_EQ(qxtest::readFile(victim), "precious\n");
            EXPECT_NE(debug.find("ignored: other users can write it (S-1-1-0)"), std::string::npos) << debug;
        } else {
            EXPECT_EQ(state.rfind("level=8000000e output=6", 0), 0u) << state;
            EXPECT_NE(qxtest::readFile(victim).find("helper: ERROR!!! error"), std::string::npos);
        }
    }
}

} // namespace
