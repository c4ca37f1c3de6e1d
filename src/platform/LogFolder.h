// The OS side of the log directory: the folder it is formed from. Its files are read through
// platform/File.h.
#pragma once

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

} // namespace qx::platform
