# Common compiler settings and small helpers shared by every target.

function(ztk_set_common_flags)
  add_compile_options(-Wall -Wextra)
  if(ZTK_WERROR)
    add_compile_options(-Werror)
  endif()
  # Linking the many programs with their debug information is a good part of
  # a build; lld does it in a fraction of the time the default linker takes.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZTK_HAVE_LLD)
  if(ZTK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  # Log locations name sources by their path from the repository root.
  add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  if(ZTK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(ZTK_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
  if(ZTK_FUZZ)
    # Everything a fuzz target links is instrumented for libFuzzer's coverage
    # and checked by ASan and UBSan; the programs add -fsanitize=fuzzer.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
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
  # The package's libraries are installed; test-only libraries are not.
  file(RELATIVE_PATH source_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT source_dir MATCHES "(^|/)tests(/|$)")
    install(TARGETS ${name} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/ztk)
  endif()
endfunction()

# ztk_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT NAME=value ...] [SHARDS n])
# A GoogleTest binary registered with CTest as one entry that runs the whole
# program in one process (a process per test case would cost more in start-up
# than the tests take, under the sanitizers most of all), with the given
# environment. A program that runs far longer than the others is split into
# n entries (<name>.0, ...), each running its share of the tests, so that
# parallel CTest runs keep every core busy. Single cases: the program with
# --gtest_filter.
function(ztk_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(environment ${ARG_ENVIRONMENT} GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${index})
    add_test(NAME ${name}.${index} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.${index} PROPERTIES ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# ztk_device_class(<name> REGISTRATION <symbol> SOURCES ... [DEPS ...])
# A library holding a ztk_core::Device class that registers itself with the
# device factory through ZTK_REGISTER_DEVICE_CLASS(<symbol>, ...). Nothing
# calls into the registering object file, so every program that links the
# library tells the linker to keep <symbol>; a misspelt symbol fails the link.
function(ztk_device_class name)
  cmake_parse_arguments(ARG "" "REGISTRATION" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_REGISTRATION)
    message(FATAL_ERROR "ztk_device_class(${name}): REGISTRATION <symbol> is required")
  endif()
  ztk_library(${name} SOURCES ${ARG_SOURCES} DEPS ztk_device ${ARG_DEPS})
  target_link_options(${name} INTERFACE "LINKER:--undefined=${ARG_REGISTRATION}")
endfunction()

# The device-information database, as shipped.
include(${CMAKE_CURRENT_LIST_DIR}/DeviceInfoDatabase.cmake)
set(ZTK_DEVICE_INFO_JSON_DIR ${PROJECT_BINARY_DIR}/generated/device_info/json)
ztk_generate_device_info(${PROJECT_SOURCE_DIR}/ztk_core/device/device_info/devices.json ${ZTK_DEVICE_INFO_JSON_DIR})

# ztk_device_info_beside(<executable>)
# Copies the database to device_info/json beside the executable (in the
# build directory of its CMakeLists.txt, where this project's programs land),
# where a program looks when /etc/ztk/ztk.conf does not lead to the installed
# one, so a built tree works without installation. One copy per directory.
function(ztk_device_info_beside target)
  get_target_property(dir ${target} BINARY_DIR)
  string(MD5 dir_id "${dir}")
  set(copy_target ztk_device_info_json_${dir_id})
  if(NOT TARGET ${copy_target})
    file(GLOB json_files CONFIGURE_DEPENDS ${ZTK_DEVICE_INFO_JSON_DIR}/*.json)
    set(stamp ${dir}/device_info/json.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}/device_info/json
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${ZTK_DEVICE_INFO_JSON_DIR} ${dir}/device_info/json
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${json_files}
      COMMENT "Copying the device-information database to ${dir}/device_info/json")
    add_custom_target(${copy_target} DEPENDS ${stamp})
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()
