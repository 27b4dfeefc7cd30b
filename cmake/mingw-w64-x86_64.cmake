# Cross toolchain for the Win32 build of the OS ports: Debian's mingw-w64 with POSIX threads
# (std::thread and std::mutex need them), linked statically so the tests run under Wine without
# the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOXELLA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOXELLA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOXELLA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOXELLA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VOXELLA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
