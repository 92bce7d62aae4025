# The two libraries the project uses, found the way their packages install them, so that a
# package manager's prefix (vcpkg's toolchain file, MSYS2's /mingw64, CMAKE_PREFIX_PATH) serves:
# nlohmann/json (required; target nlohmann_json::nlohmann_json) and GoogleTest (only for the
# project's own tests; targets GTest::gtest and GTest::gtest_main). Included from the top
# directory, so that every directory sees the targets.
#
# Debian's packages are fallbacks for what the package search does not find, which is the case
# in the cross build: the host's CMake packages are not searched there, and must not be, since
# they would put the whole of /usr/include before the cross compiler.
option(DUPLEX_DEBIAN_FALLBACKS
       "Use Debian's nlohmann-json3-dev headers and googletest sources when the package search finds none"
       ON)

find_package(nlohmann_json 3.2 CONFIG QUIET)
if(NOT nlohmann_json_FOUND AND DUPLEX_DEBIAN_FALLBACKS AND EXISTS /usr/include/nlohmann/json.hpp)
  # A copy of the header-only library, the only part of the host's /usr/include a build sees.
  set(_json_include "${CMAKE_BINARY_DIR}/nlohmann_json/include")
  file(COPY /usr/include/nlohmann DESTINATION "${_json_include}")
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${_json_include}")
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  message(FATAL_ERROR
          "nlohmann/json not found: install its package (vcpkg: nlohmann-json; MSYS2: "
          "mingw-w64-x86_64-nlohmann-json; Debian: nlohmann-json3-dev), or add the prefix it is "
          "installed in to CMAKE_PREFIX_PATH")
endif()

# DUPLEX_BUILD_SELFTEST is declared before the project starts (the top CMakeLists.txt), where
# it also picks vcpkg's feature "tests".
if(DUPLEX_BUILD_SELFTEST)
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gtest_main AND DUPLEX_DEBIAN_FALLBACKS
     AND EXISTS /usr/src/googletest/CMakeLists.txt)
    # Debian's sources, built by each build (the cross build needs its own).
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # It keeps its own warning policy: the presets' warnings-as-errors is for the project's code
    # (g++ 12 at -O3 warns falsely inside std::string in gtest-all.cc).
    set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  endif()
  if(NOT TARGET GTest::gtest_main)
    message(NOTICE
            "GoogleTest not found: the project's own tests are left out (install GoogleTest: "
            "vcpkg: gtest; MSYS2: mingw-w64-x86_64-gtest; Debian: libgtest-dev; or add its "
            "prefix to CMAKE_PREFIX_PATH)")
  endif()
endif()
