# The device emulator: hidapi's C functions over an emulated Vexa, linked by test executables
# in place of libhidapi.
find_package(Threads REQUIRED)
file(GLOB VEXA_EMULATOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/emulator/*.cpp)
add_library(vexa_hid_emulator STATIC ${VEXA_EMULATOR_SOURCES})
target_include_directories(vexa_hid_emulator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vexa_hid_emulator PUBLIC vexa_hidapi_headers Threads::Threads)
set_target_properties(vexa_hid_emulator PROPERTIES POSITION_INDEPENDENT_CODE ON)

vexa_add_qtest(NAME tst_emulator SOURCES tst_emulator.cpp LIBS vexa_hid_emulator)
