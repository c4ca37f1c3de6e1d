# Cross build for 64-bit Windows with mingw-w64 (Debian's -posix thread model: std::mutex and
# std::thread as GoogleTest needs them). ctest runs the programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QXPROP_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QXPROP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QXPROP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QXPROP_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QXPROP_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QXPROP_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# QXPROP_WINDOWS_PREFIX: where the Windows builds of Expat and GoogleTest were installed.
set(CMAKE_FIND_ROOT_PATH /usr/${QXPROP_MINGW_PREFIX})
if(QXPROP_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QXPROP_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only system DLLs at run time: the compiler's own runtime goes into each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

find_program(QXPROP_WINE NAMES wine wine64)
if(QXPROP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QXPROP_WINE})
endif()
