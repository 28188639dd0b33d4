# The libraries of the Windows build, from the cross toolchain (cmake/mingw64-toolchain.cmake):
# Qt without D-Bus, hidapi's Windows backend (hidapi.dll) and OpenSSL's libcrypto. The targets
# carry the names the Linux build's have, so src/ links them the same way.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Test)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

find_path(VEXA_HIDAPI_INCLUDE_DIR hidapi.h PATH_SUFFIXES hidapi REQUIRED)
find_library(VEXA_HIDAPI_LIBRARY NAMES hidapi REQUIRED)
set(HIDAPI_INCLUDE_DIRS ${VEXA_HIDAPI_INCLUDE_DIR})
add_library(PkgConfig::HIDAPI UNKNOWN IMPORTED)
set_target_properties(PkgConfig::HIDAPI PROPERTIES IMPORTED_LOCATION ${VEXA_HIDAPI_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${VEXA_HIDAPI_INCLUDE_DIR})

# nlohmann/json is headers only: the host's own, seen through a folder of its own so that no
# other host header reaches the cross compiler.
find_path(VEXA_HOST_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(VEXA_JSON_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VEXA_JSON_INCLUDE})
file(CREATE_LINK ${VEXA_HOST_JSON_DIR}/nlohmann ${VEXA_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${VEXA_JSON_INCLUDE})

# Windows 10 and later; Unicode calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
# Qt names Windows' MSG without defining it; the JSON library's implicit conversions would look
# at it (and fail) wherever Qt registers the manifest entry type. Conversions are spelled out.
add_compile_definitions(JSON_USE_IMPLICIT_CONVERSIONS=0)
# The compiler's runtime is shipped as DLLs beside the programs (scripts/build-windows).
