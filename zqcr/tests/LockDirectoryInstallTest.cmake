# make install leaves an entry that has root make the lock directory at boot,
# so no other user can take its name first. Installs the entry's component
# into a scratch root and, where systemd-tmpfiles is at hand, applies it there.
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<install prefix> -DWORK=<scratch> -P LockDirectoryInstallTest.cmake

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ztk_lock_directory
                RESULT_VARIABLE result OUTPUT_QUIET)
set(entry ${WORK}${PREFIX}/lib/tmpfiles.d/ztk.conf)
if(NOT result EQUAL 0 OR NOT EXISTS ${entry})
  message(FATAL_ERROR "make install left no tmpfiles.d entry at ${entry}")
endif()
file(STRINGS ${entry} lines REGEX "^[^#]")
if(NOT lines STREQUAL "d /tmp/dvkkestrun_lockfiles 0755 root root -")
  message(FATAL_ERROR "unexpected tmpfiles.d entry: ${lines}")
endif()

find_program(TMPFILES systemd-tmpfiles)
if(NOT TMPFILES)
  message(STATUS "systemd-tmpfiles not found: the entry is not applied")
  return()
endif()
file(MAKE_DIRECTORY ${WORK}/tmp)
execute_process(COMMAND ${TMPFILES} --create --root=${WORK} ${entry} RESULT_VARIABLE result)
execute_process(COMMAND stat -c "%F %a %u %g" ${WORK}/tmp/dvkkestrun_lockfiles
                OUTPUT_VARIABLE made OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT made STREQUAL "directory 755 0 0")
  message(FATAL_ERROR "systemd-tmpfiles made '${made}' (status ${result})")
endif()
