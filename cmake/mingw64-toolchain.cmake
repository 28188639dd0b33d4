# Cross-compiling for Windows x86_64 with Debian's mingw-w64 (posix threads), against a toolchain
# folder that holds Qt for Windows in qt/ and hidapi and OpenSSL in deps/ (scripts/build-windows
# unpacks one):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64-toolchain.cmake -DVEXA_WIN_TOOLCHAIN_ROOT=<folder>
# Qt's host tools (moc, rcc, uic) are the host's own Qt of the same version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEXA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXA_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${VEXA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${VEXA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
if(NOT VEXA_WIN_TOOLCHAIN_ROOT)
    message(FATAL_ERROR "set VEXA_WIN_TOOLCHAIN_ROOT to the folder that holds qt/ and deps/")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_WIN_TOOLCHAIN_ROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_MINGW_TRIPLE} ${VEXA_WIN_TOOLCHAIN_ROOT}/qt
    ${VEXA_WIN_TOOLCHAIN_ROOT}/deps)
set(CMAKE_PREFIX_PATH ${VEXA_WIN_TOOLCHAIN_ROOT}/qt ${VEXA_WIN_TOOLCHAIN_ROOT}/deps)
set(OPENSSL_ROOT_DIR ${VEXA_WIN_TOOLCHAIN_ROOT}/deps)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
