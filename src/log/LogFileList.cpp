// The log file list: the qxlog files of the log directory, for viewers to find them.
#include "log/DebugFileParser.h"
#include "log/LogMsgWriter.h"
#include "platform/File.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qx {

namespace {

constexpr const char* kListName = "files.qxloglist";

std::string baseName(const std::string& path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

bool endsWithNoCase(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

void appendAttribute(std::string& out, const std::string& value) {
    for (char c : value) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
}

} // namespace

void LogMsgWriter::registerLogFile() {
    const std::string dir = logDirectory();
    if (dir.empty()) return; // no log directory known yet: no list is kept
    const std::string path = dir + "/" + kListName;
    Lock guard(lock_);
    // Read, extend and write back under one hold of the output lock, so that two processes
    // registering at the same moment both stay listed.
    CMutexHold output(outputLock_.get());
    std::vector<std::string> names;
    {
        std::string content, why;
        const platform::FileReadResult read =
            platform::readTrustedFile(path, kMaxConfigFileSize, content, why);
        if (read == platform::FileReadResult::Missing) {
            write(llWarning, "%s: WARNING!!! log file list(%s) not found.\n",
                  "LogMsgWriter::setOutputToFile", path.c_str());
        } else if (read == platform::FileReadResult::Untrusted) {
            // Names another user could have put there are not carried on.
            write(llImportant, "%s: ERROR!!! log file list(%s) ignored: %s.\n",
                  "LogMsgWriter::setOutputToFile", path.c_str(), why.c_str());
        } else if (read != platform::FileReadResult::Ok) {
            // Rewritten below from this registration alone: a list no viewer could read anyway.
            write(llImportant, "%s: ERROR!!! Can't read log file list(%s): %s.\n",
                  "LogMsgWriter::setOutputToFile", path.c_str(), platform::fileReadResultText(read));
        } else {
            CLogFileListParser parser;
            if (parser.Create() && !parser.ParseWhole(content))
                write(llImportant, "%s: ERROR!!! XML error: %d(%s).\n", "LogMsgWriter::setOutputToFile",
                      parser.GetErrorCode(), parser.GetErrorString());
            names = std::move(parser.names);
        }
    }
    const std::string full = expandPath(lffQxLog, dir, fileName_);
    if (std::find(names.begin(), names.end(), full) == names.end() && endsWithNoCase(full, ".qxlog"))
        names.push_back(full);
    writeLogFileList(dir, std::move(names), false);
}

void LogMsgWriter::writeLogFileList(const std::string& dir, std::vector<std::string> names,
                                    bool existingOnly) {
    const std::string path = dir + "/" + kListName;
    Lock guard(lock_);
    CMutexHold output(outputLock_.get());
    std::vector<std::string> lines;
    lines.reserve(names.size());
    for (const std::string& name : names) {
        // A check that opens nothing: a listed FIFO must not stop every process here.
        if (existingOnly && !platform::regularFileReadable(name)) continue;
        lines.push_back(baseName(name));
    }
    // One line per file: the list holds names without directory.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string text = "<logfiles>\n";
    for (const std::string& line : lines) {
        text += "  <logfile name=\"";
        appendAttribute(text, line);
        text += "\" />\n";
    }
    text += "</logfiles>";
    // Written beside the list and moved into place: a reader, or a crash, never sees half a list.
    // A list that cannot be written is skipped.
    platform::replaceFile(path, text);
}

} // namespace qx
