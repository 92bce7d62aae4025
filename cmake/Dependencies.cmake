# The libraries the project uses, found the way their packages install them, so that a
# package manager's prefix (vcpkg's toolchain file, MSYS2's /mingw64, CMAKE_PREFIX_PATH) serves:
# nlohmann/json (required; target nlohmann_json::nlohmann_json), Boost.Math (required, header
# only; target duplex_boost_math) and GoogleTest (only for the project's own tests; targets
# GTest::gtest and GTest::gtest_main). Included from the top directory, so that every directory
# sees the targets.
#
# Debian's packages are fallbacks for what the package search does not find, which is the case
# in the cross build: the host's CMake packages are not searched there, and must not be, since
# they would put the whole of /usr/include before the cross compiler.
option(DUPLEX_DEBIAN_FALLBACKS
       "Use Debian's nlohmann-json3-dev and libboost-math-dev headers and googletest sources when the package search finds none"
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

# Boost.Math computes the distributions behind the soak's statistics (normal quantiles,
# binomial and chi-square tails). Its packages name it differently: vcpkg's boost-math gives
# Boost::math, MSYS2's and Debian's Boost packages Boost::headers (all of Boost's headers).
find_package(Boost 1.74 CONFIG QUIET)
add_library(duplex_boost_math INTERFACE)
if(TARGET Boost::math)
  target_link_libraries(duplex_boost_math INTERFACE Boost::math)
elseif(TARGET Boost::headers)
  target_link_libraries(duplex_boost_math INTERFACE Boost::headers)
elseif(DUPLEX_DEBIAN_FALLBACKS AND EXISTS /usr/include/boost/math/distributions.hpp)
  # The headers only, through a folder that holds nothing but a link to them: the rest of the
  # host's /usr/include stays out of sight.
  set(_boost_include "${CMAKE_BINARY_DIR}/boost/include")
  file(MAKE_DIRECTORY "${_boost_include}")
  file(CREATE_LINK /usr/include/boost "${_boost_include}/boost" SYMBOLIC)
  target_include_directories(duplex_boost_math SYSTEM INTERFACE "${_boost_include}")
else()
  message(FATAL_ERROR
          "Boost.Math not found: install its package (vcpkg: boost-math; MSYS2: "
          "mingw-w64-x86_64-boost; Debian: libboost-math-dev), or add the prefix it is installed "
          "in to CMAKE_PREFIX_PATH")
endif()
# Header-only: nothing of Boost is linked, whatever its headers would ask for automatically.
target_compile_definitions(duplex_boost_math INTERFACE BOOST_ALL_NO_LIB)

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
