# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64, posix thread
# model for std::thread and std::mutex), linked statically so the .exe files need no DLLs.
# Programs and tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV52_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KV52_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV52_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KV52_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KV52_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 7 and later: the comm API and the console control handler used here are older.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")

find_program(KV52_WINE wine)
if(KV52_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV52_WINE})
endif()

# Header-only libraries from the build machine's Debian packages.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
