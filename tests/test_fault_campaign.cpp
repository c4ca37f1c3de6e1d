// Processes killed at random moments of an XML export, a registry export and shared logging, and
// exports that hit a full disk (a file-size limit). Afterwards every setting is one whole
// generation, the old one or a newer one, and every log file is well-formed with every message
// complete. QXPROP_FAULT_ROUNDS sets the rounds per kind (default 2; scripts/fault-campaign.sh
// runs 200); each test prints how many kills left the old and how many a new setting.
#include "TestSupport.h"

#include "log/LogMsgWriter.h"

#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kValues = 10 * 300; // as helper_fault builds them

int rounds() {
    const char* s = std::getenv("QXPROP_FAULT_ROUNDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 2;
}

std::mt19937& rng() {
    static std::mt19937 r(static_cast<unsigned>(::getpid()));
    return r;
}

void sleepMicros(unsigned maxMicros) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng()() % (maxMicros + 1)));
}

void kill(int pid) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(qxtest::waitChild(pid), -SIGKILL);
}

uint32_t param(ComponentHandle h, int id) {
    TypedValue out{};
    EXPECT_EQ(qxCompGetParam(h, id, nullptr, 0, &out, 1), 0) << std::hex << h << " " << id;
    return out.value.u;
}

// The generation of the stored setting: every value must carry the same one, under its own
// name; -1 when the setting is missing, torn or incomplete.
long storedGeneration(const std::string& name, unsigned flags) {
    ComponentHandle list = QXPROP_INVALID_HANDLE;
    if (qxPropListImport(&list, name.c_str(), flags, QXPROP_SCOPE_USER) != 0) return -1;
    long gen = -1;
    int seen = 0;
    bool whole = true;
    for (uint32_t l = 0; l < 10 && whole; ++l) {
        const ComponentHandle sub = param((list & 0xFFFF0000u) | l, cpListOwnHandle);
        for (uint32_t i = 0; i < 300 && whole; ++i) {
            const ComponentHandle h = (sub & 0xFFFF0000u) | i;
            TypedValue n{};
            int64_t slot = 0;
            ValArray v{vtInt, 0, 1, &slot};
            if (qxCompGetParam(h, cpName, nullptr, 0, &n, 1) != 0 ||
                std::string(n.value.s) != "Value" + std::to_string(l * 300 + i) ||
                qxPropGetVal(h, &v, 0) != 0) {
                whole = false;
                break;
            }
            const long g = static_cast<int32_t>(slot);
            if (seen++ == 0) gen = g;
            if (g != gen) whole = false;
        }
    }
    qxPropListDelete(list);
    return whole && seen == kValues ? gen : -1;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Kills an exporting process at random moments, round after round; each round must leave the
// previous generation or a newer one, whole.
void killExports(const char* kind, const std::string& name, unsigned flags, const std::string& dir,
                 unsigned maxDelayMicros) {
    int pid = qxtest::spawnHelper("helper_fault", {"limited", kind, name, "1", "1000000000"});
    ASSERT_EQ(qxtest::waitChild(pid), 1); // no limit reached: generation 1 is stored
    long gen = storedGeneration(name, flags);
    ASSERT_EQ(gen, 1);
    int newer = 0;
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        const std::string ready = dir + "/ready" + std::to_string(round);
        pid = qxtest::spawnHelper("helper_fault", {"loop", kind, name, std::to_string(gen + 1), ready});
        ASSERT_TRUE(qxtest::waitForFile(ready));
        sleepMicros(maxDelayMicros);
        kill(pid);
        const long now = storedGeneration(name, flags);
        ASSERT_GE(now, gen) << kind << " round " << round << ": neither the old nor a new setting";
        if (now > gen) ++newer;
        gen = now;
        // A kill between naming the new file and renaming it leaves that file; the next export
        // removes it, so there is never more than the one of the process just killed.
        int leftovers = 0;
        for (const std::string& f : filesIn(dir))
            if (f.find(".tmp-") != std::string::npos) {
                ++leftovers;
                ASSERT_NE(f.find(".tmp-" + std::to_string(pid) + "-"), std::string::npos) << f;
            }
        ASSERT_LE(leftovers, 1);
    }
    pid = qxtest::spawnHelper("helper_fault", {"limited", kind, name, std::to_string(gen + 1), "1000000000"});
    ASSERT_EQ(qxtest::waitChild(pid), 1);
    EXPECT_EQ(storedGeneration(name, flags), gen + 1);
    for (const std::string& f : filesIn(dir)) EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
    std::printf("%s export: %d processes killed, %d left the old setting, %d a new one, 0 lost\n",
                kind, n, n - newer, newer);
}

class FaultCampaign : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        dir_ = qxtest::makeTempDir("fault");
    }
    std::string dir_;
};

TEST_F(FaultCampaign, KilledXmlExportsLeaveOneWholeGeneration) {
    killExports("xml", dir_ + "/setting", 0, dir_, 40000);
}

TEST_F(FaultCampaign, KilledRegistryExportsLeaveOneWholeGeneration) {
    const std::string name = "FaultCampaign" + std::to_string(::getpid());
    killExports("registry", name, sfRegistry, dir_, 400000);
    EXPECT_EQ(qxDeleteSetting(name.c_str(), sfRegistry, QXPROP_SCOPE_USER), 0);
}

// A full disk during an export: an error code, and the old setting stays as it was.
TEST_F(FaultCampaign, AFullDiskKeepsTheOldSetting) {
    struct Case {
        const char* kind;
        std::string name;
        unsigned flags;
    };
    const Case cases[] = {{"xml", dir_ + "/full", 0},
                          {"registry", "FaultFull" + std::to_string(::getpid()), sfRegistry}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        int pid = qxtest::spawnHelper("helper_fault", {"limited", c.kind, c.name, "7", "1000000000"});
        ASSERT_EQ(qxtest::waitChild(pid), 1);
        ASSERT_EQ(storedGeneration(c.name, c.flags), 7);
        const std::string before = c.flags ? "" : qxtest::readFile(c.name + ".xml");
        // Limits below and around the size of one setting, so that the write fails at any point.
        for (const char* bytes : {"0", "4096", "65536", "131072"}) {
            pid = qxtest::spawnHelper("helper_fault", {"limited", c.kind, c.name, "8", bytes});
            EXPECT_EQ(qxtest::waitChild(pid), 0) << bytes << " bytes";
            EXPECT_EQ(storedGeneration(c.name, c.flags), 7) << bytes << " bytes";
            if (!c.flags) {
                EXPECT_EQ(qxtest::readFile(c.name + ".xml"), before);
            }
        }
        if (c.flags) {
            EXPECT_EQ(qxDeleteSetting(c.name.c_str(), sfRegistry, QXPROP_SCOPE_USER), 0);
        }
    }
    for (const std::string& f : filesIn(dir_)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// The same on a really full file system: QXPROP_FULL_DISK_DIR names a small one (the fault
// script mounts a tmpfs with room for one setting but not for two).
TEST_F(FaultCampaign, AFullFileSystemKeepsTheOldSetting) {
    const char* dir = std::getenv("QXPROP_FULL_DISK_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "QXPROP_FULL_DISK_DIR is not set";
    const std::string name = std::string(dir) + "/full";
    int pid = qxtest::spawnHelper("helper_fault", {"limited", "xml", name, "7", "1000000000"});
    ASSERT_EQ(qxtest::waitChild(pid), 1);
    const std::string before = qxtest::readFile(name + ".xml");
    ASSERT_EQ(storedGeneration(name, 0), 7);
    pid = qxtest::spawnHelper("helper_fault", {"limited", "xml", name, "8", "1000000000"});
    EXPECT_EQ(qxtest::waitChild(pid), 0); // failed with a code from the table
    EXPECT_EQ(qxtest::readFile(name + ".xml"), before);
    EXPECT_EQ(storedGeneration(name, 0), 7);
    for (const std::string& f : filesIn(dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// ---- shared logging ---------------------------------------------------------------------------

// Empty when content is well-formed, else the parser's error and where it stopped.
std::string xmlError(const std::string& content) {
    XML_Parser p = XML_ParserCreate(nullptr);
    std::string why;
    if (XML_Parse(p, content.data(), static_cast<int>(content.size()), 1) != XML_STATUS_OK) {
        const auto at = static_cast<size_t>(XML_GetCurrentByteIndex(p));
        why = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at byte " + std::to_string(at) +
              " of " + std::to_string(content.size()) + ": ..." +
              content.substr(at > 300 ? at - 300 : 0, 600);
    }
    XML_ParserFree(p);
    return why;
}

// The message numbers per writer tag, in file order.
std::map<std::string, std::vector<long>> numbersByTag(const std::string& content) {
    static const std::regex message(R"re((\w+) message (\d+): )re");
    std::map<std::string, std::vector<long>> byTag;
    for (std::sregex_iterator it(content.begin(), content.end(), message), end; it != end; ++it)
        byTag[(*it)[1]].push_back(std::stol((*it)[2]));
    return byTag;
}

std::vector<std::string> logArgs(const std::string& dir, const std::string& file, uint32_t format,
                                 const std::string& tag, long count, long delay) {
    return {"write", "file=" + file, "format=" + std::to_string(format), "clear=0", "tag=" + tag,
            "count=" + std::to_string(count), "delay=" + std::to_string(delay),
            "ready=" + dir + "/" + tag + ".ready", "done=" + dir + "/" + tag + ".done",
            "release=" + dir + "/" + tag + ".release"};
}

// Two writers share a file with one that lives through the round; both are killed at random
// moments, and every other round the third one as well, after which a fourth writer appends.
// The file must be well-formed, with each writer's messages complete up to its end.
TEST_F(FaultCampaign, KilledLogWritersLeaveWellFormedFiles) {
    static const std::regex textLine(
        R"re(ts="[ 0-9]{10}" td="[ 0-9]{10}" procId="[ 0-9]{10}" df="[ 0-9]{2}":.*)re");
    const int n = rounds();
    long killedMessages = 0;
    for (int round = 0; round < n; ++round) {
        const uint32_t format = static_cast<uint32_t>(round % 3);
        SCOPED_TRACE("round " + std::to_string(round) + " format " + std::to_string(format));
        const std::string dir = qxtest::makeTempDir("faultlog");
        const std::string file = dir + "/shared" + qx::LogMsgWriter::extension(format);
        const int survivor = qxtest::spawnHelper("helper_log", logArgs(dir, file, format, "S", 100, 200));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/S.ready"));
        const int a = qxtest::spawnHelper("helper_log", logArgs(dir, file, format, "A", -1, 50));
        const int b = qxtest::spawnHelper("helper_log", logArgs(dir, file, format, "B", -1, 0));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/A.ready"));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/B.ready"));
        sleepMicros(10000);
        kill(b);
        sleepMicros(10000);
        kill(a);
        ASSERT_TRUE(qxtest::waitForFile(dir + "/S.done"));
        // Every other round the last writer dies too; a later writer must repair the frame.
        std::string last = "S";
        if (round % 2) {
            kill(survivor);
            last = "C";
        }
        const int closer = last == "S" ? survivor
                                       : qxtest::spawnHelper("helper_log", logArgs(dir, file, format, "C", 10, 0));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/" + last + ".done"));
        FILE* release = std::fopen((dir + "/" + last + ".release").c_str(), "w");
        ASSERT_NE(release, nullptr);
        std::fclose(release);
        ASSERT_EQ(qxtest::waitChild(closer), 0);

        const std::string content = qxtest::readFile(file);
        if (format == qx::lffText) {
            size_t at = 0;
            while (at < content.size()) {
                size_t end = content.find('\n', at);
                ASSERT_NE(end, std::string::npos) << "the last line is cut";
                const std::string line = content.substr(at, end - at);
                ASSERT_TRUE(std::regex_match(line, textLine)) << line;
                at = end + 1;
            }
        } else {
            ASSERT_EQ(xmlError(format == qx::lffXML ? content : "<r>" + content + "</r>"), "");
        }
        std::map<std::string, std::vector<long>> byTag = numbersByTag(content);
        ASSERT_EQ(byTag["S"].size(), 100u);
        ASSERT_EQ(byTag["C"].size(), last == "C" ? 10u : 0u);
        for (const char* tag : {"S", "A", "B", "C"}) {
            const std::vector<long>& numbers = byTag[tag];
            for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i)) << tag;
            if (*tag == 'A' || *tag == 'B') killedMessages += static_cast<long>(numbers.size());
        }
    }
    std::printf("shared logging: %d rounds, %d writers killed (%ld messages before the kills; in "
                "%d rounds every writer), every file well-formed\n", n, 2 * n + n / 2, killedMessages,
                n / 2);
}

// What a writer that finds the file lock abandoned cuts from the end of the file.
TEST(LogTornTail, OnlyAHalfWrittenLastRecordIsCut) {
    const struct {
        const char* content;
        const char* kept;
    } cases[] = {
        {"a\nb\n", "a\nb\n"},
        {"a\nb\nts=\"  12\" td", "a\nb\n"},
        {"<logmsg a=\"1\" />\n<logm", "<logmsg a=\"1\" />\n"},
        {"<x>\n</TelquinLogFile>", "<x>\n</TelquinLogFile>"},
        {"torn", ""},
        {"", ""},
    };
    const std::string dir = qxtest::makeTempDir("torn");
    for (const auto& c : cases) {
        const std::string file = dir + "/f.txt";
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.content, f);
        std::fclose(f);
        {
            qx::CFilePtr p(file.c_str(), "a");
            p.dropTornTail();
            p.appendAtEnd("next\n", 5); // goes where the torn record was
        }
        EXPECT_EQ(qxtest::readFile(file), std::string(c.kept) + "next\n") << c.content;
    }
}

// A writer killed while it holds the file lock, in the middle of a record: the next writer cuts
// the half record, whether the lock comes to it abandoned while it waits to open the file or to
// write its last message, or it opens the file after the kill, when no process holds it.
TEST(LogTornTail, TheNextWriterRepairsTheFileOfAKilledHolder) {
    static const std::regex textLine(
        R"re(ts="[ 0-9]{10}" td="[ 0-9]{10}" procId="[ 0-9]{10}" df="[ 0-9]{2}":.*)re");
    enum When { waitingToOpen, startedAfter, closing };
    for (const When when : {waitingToOpen, startedAfter, closing}) {
        SCOPED_TRACE("case " + std::to_string(when));
        const std::string dir = qxtest::makeTempDir("tornkill");
        const std::string file = dir + "/held.txt";
        int w = 0;
        auto startWriter = [&] { w = qxtest::spawnHelper("helper_log", logArgs(dir, file, qx::lffText, "W", 5, 0)); };
        if (when == closing) {
            startWriter();
            ASSERT_TRUE(qxtest::waitForFile(dir + "/W.done"));
        }
        std::vector<std::string> args = logArgs(dir, file, qx::lffText, "K", 3, 0);
        args[0] = "hold-locks";
        args.push_back("ready2=" + dir + "/K.locked");
        const int victim = qxtest::spawnHelper("helper_log", args);
        ASSERT_TRUE(qxtest::waitForFile(dir + "/K.locked"));
        FILE* f = std::fopen(file.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs("ts=\"   7371109\" td=\"         0\" proc", f); // what a kill mid-write leaves
        std::fclose(f);
        if (when == waitingToOpen) {
            startWriter();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(victim);
        if (when == startedAfter) startWriter();
        ASSERT_TRUE(qxtest::waitForFile(dir + "/W.done"));
        f = std::fopen((dir + "/W.release").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_EQ(qxtest::waitChild(w), 0);
        const std::string content = qxtest::readFile(file);
        for (size_t at = 0, end; at < content.size(); at = end + 1) {
            end = content.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "the last record is cut";
            EXPECT_TRUE(std::regex_match(content.substr(at, end - at), textLine)) << content.substr(at, end - at);
        }
        std::map<std::string, std::vector<long>> byTag = numbersByTag(content);
        EXPECT_EQ(byTag["K"].size(), 3u);
        EXPECT_EQ(byTag["W"].size(), 5u);
    }
}

} // namespace
