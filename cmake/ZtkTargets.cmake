# Common compiler settings and small helpers shared by every target.

function(ztk_set_common_flags)
  add_compile_options(-Wall -Wextra)
  if(ZTK_WERROR)
    add_compile_options(-Werror)
  endif()
  # Log locations name sources by their path from the repository root.
  add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  if(ZTK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# ztk_library(<name> SOURCES ... [DEPS ...])
# One static library per part; the repository root is the include root.
function(ztk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# ztk_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary registered with CTest, one CTest entry per test case.
function(ztk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ZTK_TEST_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
