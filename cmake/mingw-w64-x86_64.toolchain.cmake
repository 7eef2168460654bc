# Cross-builds the Windows edition with Debian's mingw-w64 (GCC, posix threads):
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.toolchain.cmake
# Test executables run under wine (cmake/wine-run), in a wine prefix of the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LANJIAN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LANJIAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LANJIAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LANJIAN_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${LANJIAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_AR ${LANJIAN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LANJIAN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers of the target only from the mingw root; programs (node, sox, lame, the
# data build's Python) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${LANJIAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
