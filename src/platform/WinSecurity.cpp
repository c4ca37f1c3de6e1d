// Who this process runs as, whether another process runs as the same user (the live view's pipe
// admits and trusts only processes of this user), and who besides this user could have changed
// a file or a folder (configuration is read only from files nobody else could have written).
#include "platform/WinUtil.h"

#include <aclapi.h>
#include <sddl.h>

namespace qx::platform {

namespace {

std::vector<unsigned char> tokenUser(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

} // namespace

const std::vector<unsigned char>& currentUserSid() {
    static const std::vector<unsigned char> sid = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::vector<unsigned char>();
        std::vector<unsigned char> s = tokenUser(token);
        CloseHandle(token);
        return s;
    }();
    return sid;
}

bool isCurrentUser(PSID sid) {
    const std::vector<unsigned char>& mine = currentUserSid();
    return sid && !mine.empty() && IsValidSid(sid) &&
           EqualSid(sid, const_cast<unsigned char*>(mine.data()));
}

bool processOfCurrentUser(DWORD pid) {
    if (pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    HANDLE token = nullptr;
    const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
    CloseHandle(process);
    if (!opened) return false;
    std::vector<unsigned char> sid = tokenUser(token);
    CloseHandle(token);
    return !sid.empty() && isCurrentUser(sid.data());
}

bool ownedByCurrentUser(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const bool mine = owner && isCurrentUser(owner);
    LocalFree(sd);
    return mine;
}

namespace {

// The accounts that stand where root stands on POSIX: they can change anything anyway.
bool systemAccount(PSID sid) {
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    static const std::vector<unsigned char> installer = [] {
        PSID s = nullptr;
        std::vector<unsigned char> bytes;
        if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s)) {
            const auto* b = static_cast<const unsigned char*>(s);
            bytes.assign(b, b + GetLengthSid(s));
            LocalFree(s);
        }
        return bytes;
    }();
    return !installer.empty() && EqualSid(sid, const_cast<unsigned char*>(installer.data()));
}

bool trustedAccount(PSID sid) { return isCurrentUser(sid) || systemAccount(sid); }

std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) return "unknown";
    std::string out = text;
    LocalFree(text);
    return out;
}

} // namespace

// The rights that let someone change a file's content or put another file in its place. For a
// folder, adding entries is not among them: without the right to delete or rename the entries of
// others it is what the sticky bit makes of a folder on POSIX, and the file itself is checked.
Writers whoMayWrite(PSECURITY_DESCRIPTOR sd, Guarded what, std::string& who) {
    who.clear();
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner || !IsValidSid(owner)) {
        who = "no owner";
        return Writers::OtherOwner;
    }
    if (!trustedAccount(owner)) {
        who = sidText(owner);
        return Writers::OtherOwner;
    }
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
        who = "unreadable access list";
        return Writers::OthersMayWrite;
    }
    if (!present || !dacl) {
        who = "everyone (no access list)";
        return Writers::OthersMayWrite;
    }
    const DWORD always = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
    const DWORD adding = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE; // a folder's: add entries
    const DWORD changing = what == Guarded::SharedFolder ? always | FILE_DELETE_CHILD
                           : what == Guarded::PrivateFolder ? always | adding | FILE_DELETE_CHILD
                                                            : always | adding;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            who = "unreadable access list";
            return Writers::OthersMayWrite;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue; // for what is made below, not this
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE: {
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = &ace->SidStart;
            if ((ace->Mask & changing) && !trustedAccount(sid)) {
                who = sidText(sid);
                return Writers::OthersMayWrite;
            }
            break;
        }
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            // Grants under conditions this check does not weigh: taken as granting.
            who = "a conditional access entry";
            return Writers::OthersMayWrite;
        default: break; // denials, audits and labels grant nothing
        }
    }
    return Writers::OnlyTrusted;
}

bool OwnerOnlySecurity::make() {
    const std::vector<unsigned char>& sid = currentUserSid();
    if (sid.empty()) return false;
    auto* user = const_cast<unsigned char*>(sid.data());
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid.size());
    if (!InitializeAcl(acl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd_, user, FALSE) || !SetSecurityDescriptorDacl(&sd_, TRUE, acl(), FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    return true;
}

} // namespace qx::platform
