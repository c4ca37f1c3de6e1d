// Files the library opens for its callers: setting files, log files and the configuration files
// of the log directory. None of them is trusted to be what its name promises: a FIFO or a device
// in its place must not stop the process, and a link or a file that another user planted must
// not make it write where that user wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::platform {

enum class FileReadResult { Ok, Missing, NotAFile, TooLarge, Untrusted, Failed };

inline const char* fileReadResultText(FileReadResult r) {
    switch (r) {
    case FileReadResult::Ok: return "read";
    case FileReadResult::Missing: return "not found";
    case FileReadResult::NotAFile: return "not a regular file";
    case FileReadResult::TooLarge: return "too large";
    case FileReadResult::Untrusted: return "writable by another user";
    default: return "read error";
    }
}

// A regular file open for reading. Opening never waits (a FIFO without writer, a device),
// refuses anything but a regular file, judged on the open file itself, so that nothing can be
// swapped in between the check and the reads, and follows a link only as linkMayBeFollowed
// allows.
class InputFile {
public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Missing covers every failed open, as a failed fopen would.
    FileReadResult open(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // Size when it was opened.
    uint64_t size() const { return size_; }
    // Fills buffer from the current position; fewer bytes only at the end of the file.
    // -1 after a read error.
    long long read(void* buffer, size_t size);
    // False, with the reason, when a user other than this one or root owns the file or may write
    // it.
    bool onlyOwnerWrites(std::string& why) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Reads a whole regular file of at most maxBytes; TooLarge reads nothing.
FileReadResult readWholeFile(const std::string& path, size_t maxBytes, std::string& content);
// The same for the rest of a file opened already (the backends' readTrustedFile).
FileReadResult readOpenedFile(InputFile& file, size_t maxBytes, std::string& content);

// As readWholeFile, for a file whose content steers what the library writes: a file that a user
// other than this one or root could have written (its owner, its permission bits, or a folder on
// its path that others can write without the sticky bit) is Untrusted and not read; why says
// what was found.
FileReadResult readTrustedFile(const std::string& path, size_t maxBytes, std::string& content,
                               std::string& why);

// True when path is a regular file this process can read; never opens anything that could wait.
bool regularFileReadable(const std::string& path);

// True when no user but this one and root can change what the folder holds: the folder and every
// folder above it belong to this user or root and are not writable by others, unless sticky.
bool folderTrusted(const std::string& dir, std::string& why);

// The kernel's rule for symbolic links in sticky world-writable folders, applied to every link on
// the paths the library opens (the kernel's own check may be off, and does not see the links the
// library resolves): such a link is followed only when it belongs to this user or to the folder's
// owner. True for a link in any other folder.
bool linkMayBeFollowed(const std::string& link, std::string& why);

// A regular file written at its end (a log file). Opening never waits, refuses anything but a
// regular file and follows a link only as linkMayBeFollowed allows.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file when missing; truncate empties it once it is known to be a regular file.
    bool open(const std::string& path, bool truncate);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // Writes all bytes at the end of the file, whoever else appended since.
    bool append(const char* data, size_t size);
    // Current size; 0 when unknown.
    uint64_t size() const;
    // Up to size bytes from offset (fewer at the end); false when the file cannot be read back.
    bool readAt(uint64_t offset, size_t size, std::string& out) const;
    bool truncate(uint64_t size);

private:
    int fd_ = -1;
};

// Puts content in place of path in one step (written beside it, then renamed), without waiting
// for the disk: for small lists that can be written again at any time. The file is writable by
// its owner only.
bool replaceFile(const std::string& path, const std::string& content);

} // namespace qx::platform
