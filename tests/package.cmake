# The Debian package, packed from this build and checked as a distribution would (lintian,
# desktop-file-validate, appstreamcli, a start from the unpacked files). Not in the sanitizer
# and fuzzing builds, whose binaries no package ships.
if(NOT VEXA_SANITIZE AND NOT VEXA_FUZZ)
    add_test(NAME package_checks
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/check_package.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_checks PROPERTIES TIMEOUT 600)
endif()
