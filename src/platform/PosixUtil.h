// Helpers shared by the POSIX implementation files only.
#pragma once

namespace qx::platform {

// Sends "what(path): strerror(errno)" to the system debug output; keeps errno.
void reportOsError(const char* what, const char* path);

} // namespace qx::platform
