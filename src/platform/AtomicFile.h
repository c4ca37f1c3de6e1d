// A file that replaces another one in a single step: the new content is written next to the old
// file and renamed over it once it is complete and on disk, so that a crash or a failure while
// writing never leaves a half-written file in place of the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::platform {

class AtomicFile {
public:
    AtomicFile() = default;
    // Removes the unfinished new file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Prepares the new file for path. A symbolic link is followed to the file it names, but each
    // link on the way (folders included) only as the kernel's rule for sticky world-writable
    // folders would follow it (linkMayBeFollowed), since the kernel's own check does not see
    // links the library resolves. false when it cannot
    // be created or path names something else than a regular file; why then says what failed.
    bool open(const std::string& path, std::string& why);
    // Appends bytes to the new file. false when the write failed (errno tells why).
    bool write(const char* data, size_t size);
    // Empties the new file again and writes from its start.
    bool rewind();
    // Flushes the content to disk, gives the new file the old file's permission bits and puts it
    // in the old file's place. false when any step failed; the old file is then untouched.
    bool commit(std::string& why);

private:
    void discard();

    int fd_ = -1;
#if defined(_WIN32)
    void* handle_ = nullptr; // the new file's HANDLE
#endif
    uint64_t written_ = 0;    // bytes in the new file
    uint64_t writtenBack_ = 0; // bytes already sent towards the disk
    std::string target_;   // the file that is replaced
    std::string tempPath_; // the new file's name while it has one
    bool anonymous_ = false; // the new file has no name until commit()
};

} // namespace qx::platform
