// Whole-file reads over each backend's InputFile.
#include "platform/File.h"

#include <algorithm>
#include <new>

namespace qx::platform {

FileReadResult readOpenedFile(InputFile& file, size_t maxBytes, std::string& content) {
    content.clear();
    if (file.size() > maxBytes) return FileReadResult::TooLarge;
    try {
        // One byte more than allowed tells a file that grew since it was opened.
        content.resize(static_cast<size_t>(file.size()) + 1);
        size_t have = 0;
        for (;;) {
            if (have == content.size()) {
                if (content.size() > maxBytes) {
                    content.clear();
                    return FileReadResult::TooLarge;
                }
                content.resize(std::min(maxBytes + 1, have + 65536));
            }
            const long long n = file.read(content.data() + have, content.size() - have);
            if (n < 0) {
                content.clear();
                return FileReadResult::Failed;
            }
            have += static_cast<size_t>(n);
            if (have < content.size()) break; // the end of the file
        }
        if (have > maxBytes) {
            content.clear();
            return FileReadResult::TooLarge;
        }
        content.resize(have);
    } catch (const std::bad_alloc&) {
        content.clear();
        return FileReadResult::Failed;
    }
    return FileReadResult::Ok;
}

FileReadResult readWholeFile(const std::string& path, size_t maxBytes, std::string& content) {
    content.clear();
    InputFile file;
    const FileReadResult opened = file.open(path);
    if (opened != FileReadResult::Ok) return opened;
    return readOpenedFile(file, maxBytes, content);
}

bool regularFileReadable(const std::string& path) {
    InputFile file;
    return file.open(path) == FileReadResult::Ok;
}

} // namespace qx::platform
