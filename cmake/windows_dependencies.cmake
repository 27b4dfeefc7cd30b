# The Windows build's libraries, under the same target names cmake/dependencies.cmake gives the
# Linux build, so the library list in CMakeLists.txt is shared. Compiled libraries come from the
# prefix scripts/win_deps.sh builds (VOXELLA_WIN_DEPS); Boost, fmt and spdlog are used header-only
# from Debian's headers, reached through a folder holding only them (never /usr/include itself,
# whose C headers are glibc's).
set(VOXELLA_WIN_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps/prefix" CACHE PATH
    "Prefix of the cross-built libraries (scripts/win_deps.sh)")
if(NOT EXISTS "${VOXELLA_WIN_DEPS}/.complete")
  message(FATAL_ERROR "No cross-built libraries at ${VOXELLA_WIN_DEPS}: run scripts/win_deps.sh first")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH "${VOXELLA_WIN_DEPS}")
# OpenSSL and the UI Automation headers sit in prefixes of their own beside it (own cache keys).
get_filename_component(voxella_win_deps_dir "${VOXELLA_WIN_DEPS}" DIRECTORY)
set(VOXELLA_WIN_OPENSSL "${voxella_win_deps_dir}/openssl" CACHE PATH "Prefix of the cross-built OpenSSL")
set(VOXELLA_WIN_UIA_HEADERS "${voxella_win_deps_dir}/uia-headers" CACHE PATH
    "The UI Automation client headers (scripts/win_deps.sh)")
foreach(extra IN ITEMS VOXELLA_WIN_OPENSSL VOXELLA_WIN_UIA_HEADERS)
  if(NOT EXISTS "${${extra}}/.complete")
    message(FATAL_ERROR "Nothing complete at ${${extra}}: rerun scripts/win_deps.sh")
  endif()
endforeach()
# The toolchain's own uiautomation*.h declare no client interfaces; these come first.
include_directories(BEFORE SYSTEM "${VOXELLA_WIN_UIA_HEADERS}/include")

find_package(Threads REQUIRED)

set(voxella_host_headers "${CMAKE_BINARY_DIR}/host_headers")
file(MAKE_DIRECTORY "${voxella_host_headers}")
foreach(dir boost fmt spdlog)
  if(NOT EXISTS "${voxella_host_headers}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${voxella_host_headers}/${dir}" SYMBOLIC)
  endif()
endforeach()

# voxella_win_target(name [LIBS a...] [DEFINES d...] [SYSTEM s...]): one imported target.
function(voxella_win_target name)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;DEFINES;SYSTEM" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${VOXELLA_WIN_DEPS}")
  endif()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(paths "")
  foreach(lib IN LISTS ARG_LIBS)
    set(path "${ARG_PREFIX}/lib/lib${lib}.a")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${path} is missing: rerun scripts/win_deps.sh")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  target_link_libraries(${name} INTERFACE ${paths} ${ARG_SYSTEM})
  target_include_directories(${name} SYSTEM INTERFACE "${ARG_PREFIX}/include")
  target_compile_definitions(${name} INTERFACE ${ARG_DEFINES})
endfunction()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE "${voxella_host_headers}")
# Asio and Beast on Winsock; the page host listens on loopback only.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${voxella_host_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE "${voxella_host_headers}")
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

voxella_win_target(SQLite::SQLite3 LIBS sqlite3)
voxella_win_target(PkgConfig::YAML LIBS yaml DEFINES YAML_DECLARE_STATIC)
# The cross-built libopus is compiled with fortified string calls; libssp supplies their checks.
voxella_win_target(PkgConfig::OPUS LIBS opus SYSTEM ssp)
target_include_directories(PkgConfig::OPUS SYSTEM INTERFACE "${VOXELLA_WIN_DEPS}/include/opus")
voxella_win_target(PkgConfig::SODIUM LIBS sodium DEFINES SODIUM_STATIC)
voxella_win_target(CURL::libcurl LIBS curl DEFINES CURL_STATICLIB SYSTEM ws2_32 crypt32 secur32 bcrypt advapi32)
voxella_win_target(ICU::uc LIBS icuuc icudt DEFINES U_STATIC_IMPLEMENTATION SYSTEM advapi32)
# OpenSSL for the stream client's TLS (curl stays on Schannel).
voxella_win_target(OpenSSL::Crypto PREFIX "${VOXELLA_WIN_OPENSSL}" LIBS crypto SYSTEM ws2_32 crypt32 user32 advapi32)
voxella_win_target(OpenSSL::SSL PREFIX "${VOXELLA_WIN_OPENSSL}" LIBS ssl)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
# The program calls nothing from ICU's i18n library (root-locale case mapping is in common), so
# the Windows build links common alone.
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)
target_link_libraries(ICU::i18n INTERFACE ICU::uc)
# Libraries the Linux build needs that Windows itself provides: UUIDs come from the OS.
add_library(PkgConfig::UUID INTERFACE IMPORTED GLOBAL)
add_library(PkgConfig::RTAUDIO INTERFACE IMPORTED GLOBAL)

if(VOXELLA_BUILD_TESTS)
  # GoogleTest from Debian's sources, built by this toolchain.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
