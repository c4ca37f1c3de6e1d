// Helpers shared by the Windows implementation files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace qx::platform {

// Paths are UTF-8 inside the library; the wide API takes them as UTF-16.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// Registry names and texts: each byte one UTF-16 unit (Latin-1); units beyond it read as '?'.
std::wstring latin1Wide(std::string_view bytes);
std::string latin1Bytes(std::wstring_view wide);

// Sends "qxPropHandling: what(path): <system message>" to the system debug output; keeps the
// last error.
void reportWinError(const char* what, const char* path, DWORD error);

// Object names for the kernel's namespace of this session: backslashes would name another
// namespace and very long names are refused, so those get the runtime-folder form.
std::wstring kernelObjectName(const std::string& name);

// The user SID of this process's token (empty when it cannot be read), and tests against it.
const std::vector<unsigned char>& currentUserSid();
bool isCurrentUser(PSID sid);
// The process runs with a token of this process's user (false when it cannot be asked).
bool processOfCurrentUser(DWORD pid);
// The kernel object (a pipe, say) belongs to this process's user.
bool ownedByCurrentUser(HANDLE object);

// Who besides this user and the system's own accounts could change what a file or a folder
// holds, by its owner and its access list; who names the account (a SID) or the reason. A shared
// folder may let others add entries (the sticky folder of POSIX); a private one may not.
enum class Writers { OnlyTrusted, OtherOwner, OthersMayWrite };
enum class Guarded { File, SharedFolder, PrivateFolder };
Writers whoMayWrite(PSECURITY_DESCRIPTOR sd, Guarded what, std::string& who);

// Security attributes whose access list grants this user alone everything (and nobody else
// anything), protected from what the parent would pass down.
class OwnerOnlySecurity {
public:
    bool make();
    SECURITY_ATTRIBUTES* attributes() { return &sa_; }
    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

// The named pipe that stands for the local endpoint at path (Socket.h).
std::wstring localPipeName(const std::string& path);

} // namespace qx::platform
