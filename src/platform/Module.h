// What the system's load and unload hooks of the library call (PosixModule.cpp, WinModule.cpp).
// ModuleEntry.cpp defines them: the order of starting and ending the library's parts is no
// concern of the OS layer.
#pragma once

namespace qx {

// The library loaded: the logger, the hook tables, qxPropHandlingLibInit, the live view.
void moduleLoad();
// The library unloaded while the process goes on: everything in the reverse order.
void moduleUnload();
// The process ends: other threads are gone, maybe holding the component lock; only the logger
// says goodbye, the tree is left to the system.
void moduleProcessExit();

} // namespace qx
