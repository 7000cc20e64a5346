# korvel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENV <K=V...>] [TIMEOUT <s>])
# One GoogleTest binary, registered with CTest as one test. The label "unit"
# (default) also runs under the sanitizer build; "gui" only in the normal build.
function(korvel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAPPER" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(KORVEL_SANITIZE AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  # The shared helpers are compiled once into korvel_testsupport, not into every binary.
  list(FILTER T_SOURCES EXCLUDE REGEX "support/test_support\\.cpp$")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} korvel_testsupport GTest::gtest GTest::gmock GTest::gtest_main korvel_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVEL_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()

add_library(korvel_testsupport STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp)
target_include_directories(korvel_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(korvel_testsupport PUBLIC GTest::gtest PRIVATE korvel_warnings)
