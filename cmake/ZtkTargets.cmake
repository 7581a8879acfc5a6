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
  # The sanitizers' reports need file and line only: line tables are a
  # fraction of the full debug information to build and link.
  if(ZTK_SANITIZE OR ZTK_TSAN OR ZTK_FUZZ)
    add_compile_options(-g1)
  endif()
  # ASan misses an index past the end of a string, view, vector or array
  # that stays inside memory the program owns (a string's spare capacity,
  # the next member); the standard library's own checks stop it. The two
  # memory-checking builds have them, for every target, so that the
  # precompiled test headers agree with the targets that reuse them (the
  # threaded tests run under them in the ASan build).
  if(ZTK_SANITIZE OR ZTK_FUZZ)
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
  endif()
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

# Test code (the test programs, the simulators, the test support) is built
# unoptimised, to build quickly: the product's own code keeps the build
# type's optimisation, and that is the code the tests exercise.
function(ztk_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# ztk_test_code for every target under a "tests" directory below <directory>.
function(ztk_test_code_below directory)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${directory})
  if(relative MATCHES "(^|/)tests(/|$)")
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        ztk_test_code(${target})
      endif()
    endforeach()
  endif()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    ztk_test_code_below(${subdirectory})
  endforeach()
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

# The linker flag of each outside library the package's libraries link.
set(ZTK_OUTSIDE_LIBRARY_FLAGS
  "Threads::Threads=-pthread" "JsonCpp::JsonCpp=-ljsoncpp" "OpenSSL::Crypto=-lcrypto" "OpenSSL::SSL=-lssl"
  "LibLZMA::LibLZMA=-llzma" "CURL::libcurl=-lcurl" "dl=-ldl")

# The static libraries <targets> need, each before every library it needs
# (the order a static link takes), into <out_libraries>; the registrations'
# linker flags into <out_options>, the outside libraries' into <out_outside>.
function(ztk_link_closure out_libraries out_options out_outside)
  foreach(property SEEN ORDER OPTIONS OUTSIDE)
    set_property(GLOBAL PROPERTY ZTK_CLOSURE_${property})
  endforeach()
  foreach(target IN LISTS ARGN)
    ztk_link_closure_visit(${target})
  endforeach()
  foreach(property ORDER OPTIONS OUTSIDE)
    get_property(value_${property} GLOBAL PROPERTY ZTK_CLOSURE_${property})
  endforeach()
  set(${out_libraries} ${value_ORDER} PARENT_SCOPE)
  set(${out_options} ${value_OPTIONS} PARENT_SCOPE)
  set(${out_outside} ${value_OUTSIDE} PARENT_SCOPE)
endfunction()

function(ztk_link_closure_visit item)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${item}")
  get_property(seen GLOBAL PROPERTY ZTK_CLOSURE_SEEN)
  if(dep IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZTK_CLOSURE_SEEN ${dep})
  set(ours FALSE)
  if(TARGET ${dep})
    get_target_property(imported ${dep} IMPORTED)
    if(NOT imported)
      set(ours TRUE)
    endif()
  endif()
  if(NOT ours)
    foreach(row IN LISTS ZTK_OUTSIDE_LIBRARY_FLAGS)
      if(row MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL dep)
        set_property(GLOBAL APPEND PROPERTY ZTK_CLOSURE_OUTSIDE ${CMAKE_MATCH_2})
        return()
      endif()
    endforeach()
    message(FATAL_ERROR "No linker flag known for ${dep}: add it to ZTK_OUTSIDE_LIBRARY_FLAGS")
  endif()
  get_target_property(options ${dep} INTERFACE_LINK_OPTIONS)
  if(NOT options)
    set(options)
  endif()
  foreach(option IN LISTS options)
    if(option MATCHES "^LINKER:(.*)$")
      set_property(GLOBAL APPEND PROPERTY ZTK_CLOSURE_OPTIONS "-Wl,${CMAKE_MATCH_1}")
    endif()
  endforeach()
  get_target_property(deps ${dep} INTERFACE_LINK_LIBRARIES)
  if(NOT deps)
    set(deps)
  endif()
  foreach(next IN LISTS deps)
    ztk_link_closure_visit(${next})
  endforeach()
  # Reverse post-order: a library comes before everything it reaches.
  get_target_property(type ${dep} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    get_property(order GLOBAL PROPERTY ZTK_CLOSURE_ORDER)
    list(PREPEND order ${dep})
    set_property(GLOBAL PROPERTY ZTK_CLOSURE_ORDER ${order})
  endif()
endfunction()

# ztk_install_package(<pc name> DESCRIPTION <text> LIBRARIES <targets> [OBJECT <file>])
# Installs the static libraries <targets> need and a pkg-config file whose
# --cflags --libs link them (after OBJECT, when given) into a program, with
# the outside libraries and the C++ run-time a C program needs.
function(ztk_install_package name)
  cmake_parse_arguments(ARG "" "DESCRIPTION;OBJECT" "LIBRARIES" ${ARGN})
  ztk_link_closure(libraries options outside ${ARG_LIBRARIES})
  set(libs)
  if(ARG_OBJECT)
    get_filename_component(object_name ${ARG_OBJECT} NAME)
    install(FILES ${ARG_OBJECT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/ztk)
    # pkg-config puts the system root before -I and -L paths; an object's
    # path needs it said.
    list(APPEND libs "\${pc_sysrootdir}\${libdir}/ztk/${object_name}")
  endif()
  list(APPEND libs ${options} "-L\${libdir}/ztk")
  get_property(installed GLOBAL PROPERTY ZTK_INSTALLED_LIBRARIES)
  foreach(library IN LISTS libraries)
    list(APPEND libs "-l${library}")
    if(NOT library IN_LIST installed)
      install(TARGETS ${library} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/ztk)
      set_property(GLOBAL APPEND PROPERTY ZTK_INSTALLED_LIBRARIES ${library})
    endif()
  endforeach()
  list(APPEND libs ${outside} -lstdc++ -lm)
  list(JOIN libs " " libs)
  set(pc ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc)
  file(WRITE ${pc}
    "prefix=${CMAKE_INSTALL_PREFIX}\n"
    "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
    "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n"
    "Name: ${name}\n"
    "Description: ${ARG_DESCRIPTION}\n"
    "Version: ${PROJECT_VERSION}\n"
    "Cflags: -I\${includedir}/ztk\n"
    "Libs: ${libs}\n")
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# ztk_install_headers(<paths from the repository root> ...)
# Installs each header under include/ztk at its path from the root, the
# include root programs built against the package use too.
function(ztk_install_headers)
  foreach(header IN LISTS ARGN)
    get_filename_component(directory ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ztk/${directory})
  endforeach()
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
  # Wherever it is defined: the headers it reuses were built as test code.
  ztk_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM ztk_test_headers)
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
