# The build stamp printed by --version: the version from this file, the commit
# this tree was configured from, and a reproducible date (SOURCE_DATE_EPOCH
# when set, else the commit's own date). Outside a git checkout the commit and
# date read "unknown". The stamp goes into one generated header that only the
# root command includes, so a new commit recompiles one file, not the tree.
set(OAKHOLLOW_VERSION "dev")
set(OAKHOLLOW_COMMIT "unknown")
set(OAKHOLLOW_DATE "unknown")

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE stamp_commit
    RESULT_VARIABLE stamp_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(stamp_rc EQUAL 0 AND stamp_commit)
    set(OAKHOLLOW_COMMIT ${stamp_commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE stamp_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Configure again when HEAD moves (a commit, a checkout), so the stamp
    # never names a commit other than the one built. In a work tree the
    # branch refs live in the common git folder; --git-path finds them.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE stamp_ref
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(stamp_path HEAD packed-refs ${stamp_ref})
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${stamp_path}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE stamp_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(stamp_file AND EXISTS ${stamp_file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stamp_file})
      endif()
    endforeach()
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP OAKHOLLOW_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
elseif(stamp_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${stamp_epoch})
  string(TIMESTAMP OAKHOLLOW_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# configure_file leaves the header untouched when the stamp is unchanged.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/build_stamp.hpp CONTENT
"#pragma once
// Generated at configure time by cmake/BuildStamp.cmake.
#define OAKHOLLOW_VERSION \"${OAKHOLLOW_VERSION}\"
#define OAKHOLLOW_COMMIT \"${OAKHOLLOW_COMMIT}\"
#define OAKHOLLOW_DATE \"${OAKHOLLOW_DATE}\"
")
