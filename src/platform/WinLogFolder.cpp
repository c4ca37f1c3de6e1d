// The log directory's OS side on Windows: the public documents folder from the known-folder API
// (it reads the same "Common Documents" shell-folder value the other systems read themselves).
#include "platform/LogFolder.h"

#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <cstdlib>

#include <knownfolders.h>
#include <shlobj.h>

namespace qx::platform {

bool commonDocumentsFolder(std::string& folder) {
    if (const char* setting = std::getenv("QXPROP_COMMON_DOCUMENTS"); setting && *setting) {
        folder = setting;
        return true;
    }
    wchar_t* path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_PublicDocuments, KF_FLAG_DEFAULT, nullptr, &path);
    const bool ok = SUCCEEDED(hr) && path;
    if (ok) folder = narrow(path);
    CoTaskMemFree(path);
    return ok;
}

} // namespace qx::platform
