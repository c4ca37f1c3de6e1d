// The logger's configuration: the log directory and the debug-flags file read from it at load.
#include "log/DebugFileParser.h"
#include "log/LogMsgWriter.h"
#include "platform/File.h"
#include "platform/LogFolder.h"

#include <cstring>

namespace qx {

namespace {

constexpr const char* kDebugFileName = "qxDebugFlags.qxd";
constexpr const char* kVendorFolders = "/BRELDON/Telquin";
constexpr size_t kMaxDirectory = 1024;

} // namespace

std::string LogMsgWriter::logDirectoryFrom(bool found, const std::string& documents) {
    if (!found || documents.size() > kMaxDirectory) return "/Logs";
    std::string dir = documents;
    if (dir.size() + std::strlen(kVendorFolders) < kMaxDirectory) dir += kVendorFolders;
    return dir + "/Logs";
}

void LogMsgWriter::processDebugData() noexcept {
    try {
        std::string documents;
        const bool found = platform::commonDocumentsFolder(documents);
        const std::string dir = logDirectoryFrom(found, documents);
        setLogDirectory(dir);
        const std::string path = dir + "/" + kDebugFileName;

        std::string content, why;
        const platform::FileReadResult read =
            platform::readTrustedFile(path, kMaxConfigFileSize, content, why);
        if (read == platform::FileReadResult::Missing) {
            write(llWarning, "%s: WARNING!!! Debug file %s not found.\n",
                  "LogMsgWriter::processDebugData", path.c_str());
            return;
        }
        if (read == platform::FileReadResult::Untrusted) {
            // Whoever can write this file chooses which files every program of this user writes
            // and truncates: like ssh with its configuration, obey only a file of our own.
            write(llImportant, "%s: ERROR!!! Debug file %s ignored: %s.\n",
                  "LogMsgWriter::processDebugData", path.c_str(), why.c_str());
            return;
        }
        if (read != platform::FileReadResult::Ok) {
            // Like a missing file, but said aloud: the defaults stay, so important messages
            // still reach the debug output.
            write(llImportant, "%s: ERROR!!! Can't read debug file %s: %s.\n",
                  "LogMsgWriter::processDebugData", path.c_str(), platform::fileReadResultText(read));
            return;
        }
        CDebugFileParser parser(loggerName());
        if (parser.Create() && !parser.ParseWhole(content)) {
            // What was parsed before the error still applies.
            write(llImportant, "%s: ERROR!!! XML error: %d(%s).\n", "LogMsgWriter::processDebugData",
                  parser.GetErrorCode(), parser.GetErrorString());
        }
        content = std::string();

        if (firstProcess_) {
            std::vector<std::string> names;
            names.reserve(parser.qxlogFiles.size());
            for (const std::string& name : parser.qxlogFiles)
                names.push_back(expandPath(lffQxLog, dir, name));
            writeLogFileList(dir, std::move(names), true);
        }

        setLevelMask(parser.levelMask | kLogImportantBit);
        setOutputMask(parser.outputMask);
        {
            Lock guard(lock_);
            fileFormat_ = parser.fileFormat;
        }
        if (parser.outputMask & kOutFile) {
            const std::string name = parser.fileName.empty()
                                         ? std::string("defaultLog") + extension(parser.fileFormat)
                                         : expandPath(parser.fileFormat, dir, parser.fileName);
            setOutputToFile(name.c_str(), parser.stylesheet.c_str(), parser.fileFormat,
                            parser.clearFile);
        }
    } catch (...) {
        // Out of memory while configuring: the logger keeps what it has and the library loads.
    }
}

} // namespace qx
