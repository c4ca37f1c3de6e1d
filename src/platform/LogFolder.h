// The OS side of the log directory: the folder it is formed from, and reading the small
// configuration files found there without trusting what kind of file they are.
#pragma once

#include <cstddef>
#include <string>

namespace qx::platform {

// The "Common Documents" folder: QXPROP_COMMON_DOCUMENTS when set (taken as it is), else the
// machine hive's "Common Documents" value under
// SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders with %NAME% expanded,
// else this platform's default: $XDG_DATA_HOME, else ~/.local/share. The default is per user on
// purpose: whoever can write the debug-flags file chooses which files the library writes and
// truncates, so it must not sit in a folder other users can write.
// The registry is only read; a machine hive file that does not exist is not created.
// False when the value exists but cannot be read (not a string) or no home folder is known.
bool commonDocumentsFolder(std::string& folder);

enum class FileReadResult { Ok, Missing, NotAFile, TooLarge, Failed };

inline const char* fileReadResultText(FileReadResult r) {
    switch (r) {
    case FileReadResult::Ok: return "read";
    case FileReadResult::Missing: return "not found";
    case FileReadResult::NotAFile: return "not a regular file";
    case FileReadResult::TooLarge: return "too large";
    default: return "read error";
    }
}

// Reads a whole regular file of at most maxBytes. Never blocks on a FIFO or device and never
// reads without end: anything but a regular file is refused before it is read. Missing covers
// every failed open, as a failed fopen would.
FileReadResult readSmallFile(const std::string& path, size_t maxBytes, std::string& content);

// True when path is a regular file this process may read; unlike an open, never blocks.
bool readableFile(const std::string& path);

} // namespace qx::platform
