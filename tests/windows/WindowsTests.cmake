# What the Windows build leaves out of the test suite (tests/windows/skipped.txt, with reasons);
# everything else runs under Wine.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/windows/skipped.txt QXPROP_WINDOWS_SKIPPED REGEX "^[a-z_]+\\.cpp\\|")
set(QXPROP_WINDOWS_SKIPPED_TESTS "")
set(QXPROP_WINDOWS_SKIPPED_HELPERS "")
foreach(entry IN LISTS QXPROP_WINDOWS_SKIPPED)
  string(REGEX REPLACE "\\|.*" "" file "${entry}")
  if(file MATCHES "^helper_")
    list(APPEND QXPROP_WINDOWS_SKIPPED_HELPERS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  else()
    list(APPEND QXPROP_WINDOWS_SKIPPED_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endif()
endforeach()

# Tests of the Windows forms of what the POSIX-only sources above test (white-box: they link the
# library's objects like every test).
list(APPEND QXPROP_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_file_trust.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_module_unload.cpp)
