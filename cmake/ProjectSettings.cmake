# The project's own warning flags (third-party sources keep their own). They stay warnings in a
# plain build, so that a user's compiler, older or newer, cannot stop it; the presets and CI make
# them errors through CMAKE_COMPILE_WARNING_AS_ERROR (switch off: --compile-no-warning-as-error).
add_library(project_warnings INTERFACE)
if(MSVC)
  target_compile_options(project_warnings INTERFACE /W4 /utf-8)
else()
  target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                    -Wno-sign-conversion
                                                    -Wno-missing-field-initializers)
endif()

if(WIN32)
  # Unicode Win32 API, no min/max macros.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
endif()
if(MSVC)
  # The C library's standard functions (fopen, strerror) are meant where they are used; MSVC
  # would warn at each in favour of its own _s variants.
  add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
endif()

# Source locations in panic reports relative to the project root: GCC and Clang write them so;
# the runner makes the absolute paths of other compilers (MSVC) relative (runner/panic.cpp).
if(NOT MSVC)
  add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()

if(MINGW)
  # One self-contained .exe: nothing to copy next to it under Wine or on Windows.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
  # The manifest goes in as a resource (embed_manifest).
  enable_language(RC)
endif()

# Embeds cmake/long-path-aware.manifest in the Windows program `target`: MSVC's linker takes the
# manifest as a source of the target; mingw-w64 takes it as a resource (type 24, RT_MANIFEST,
# number 1, the manifest a program is started with). Nothing elsewhere.
function(embed_manifest target)
  if(NOT WIN32)
    return()
  endif()
  set(manifest "${PROJECT_SOURCE_DIR}/cmake/long-path-aware.manifest")
  if(MSVC)
    target_sources(${target} PRIVATE "${manifest}")
  else()
    set(resource "${CMAKE_CURRENT_BINARY_DIR}/${target}-manifest.rc")
    file(CONFIGURE OUTPUT "${resource}" CONTENT "1 24 \"${manifest}\"\n")
    target_sources(${target} PRIVATE "${resource}")
  endif()
endfunction()

# In the cross build, the Windows form (as Wine shows it to Windows programs) of the two trees
# every path the programs are given lies in: the build tree and the source tree. winepath starts
# Wine, which takes seconds, so both are asked of it in one call, here, and target_path builds
# each path from them.
if(CMAKE_CROSSCOMPILING AND WIN32)
  execute_process(COMMAND winepath -w "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _wine_trees ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _wine_trees "${_wine_trees}")
  list(GET _wine_trees 0 DUPLEX_WINE_BINARY_DIR)
  list(GET _wine_trees 1 DUPLEX_WINE_SOURCE_DIR)
  message(STATUS "Paths the Windows programs are given, as Wine shows them (one winepath call): "
                 "${DUPLEX_WINE_BINARY_DIR} for the build tree, ${DUPLEX_WINE_SOURCE_DIR} for the "
                 "source tree")
endif()

# A host path as the built programs see it: unchanged on POSIX, the Wine (Windows) form in the
# cross build (for a path in the build or the source tree), with backslashes in a build on
# Windows itself.
function(target_path out path)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # The build tree lies inside the source tree: it is tried first.
    foreach(tree IN ITEMS BINARY SOURCE)
      cmake_path(IS_PREFIX CMAKE_${tree}_DIR "${path}" NORMALIZE inside)
      if(inside)
        set(windows_path "${DUPLEX_WINE_${tree}_DIR}")
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${CMAKE_${tree}_DIR}" OUTPUT_VARIABLE rest)
        if(NOT rest STREQUAL "." AND NOT rest STREQUAL "")
          string(REPLACE "/" "\\" rest "${rest}")
          string(APPEND windows_path "\\${rest}")
        endif()
        set(${out} "${windows_path}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    message(FATAL_ERROR "target_path: ${path} is in neither the build nor the source tree")
  elseif(WIN32)
    cmake_path(NATIVE_PATH path path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# A C++ string literal holding `text`.
function(cxx_string_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
