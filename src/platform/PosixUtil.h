// Helpers shared by the POSIX implementation files only.
#pragma once

#include <string>

namespace qx::platform {

// Sends "what(path): strerror(errno)" to the system debug output; keeps errno.
void reportOsError(const char* what, const char* path);

enum class PathWalk { Resolved, Refused, Failed };

// Walks path as the kernel would and gives it back without links, each symbolic link met on the
// way (also inside a link's target) followed only where linkMayBeFollowed would allow it: the
// kernel's own rule does not apply where it is switched off, nor to links the library resolves.
// A ".." after a link leads to the parent of the link's target. The last name stays as it is
// when it is missing, or a link and followLast is false. Refused (errno EACCES, one line on the
// debug output naming the link, why says the same) for a link the rule does not follow; Failed,
// with errno, where the walk cannot go on.
PathWalk resolvePath(const std::string& path, bool followLast, std::string& resolved, std::string& why);

} // namespace qx::platform
