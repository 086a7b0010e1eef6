# Run at every build (cmake -P): records the release and the commit of the
# source tree in a header for the C++ programs and in VERSION for the
# Python programs. Either file is rewritten only when its text changes, so
# an unchanged commit rebuilds nothing.
#   -DSOURCE_DIR=... -DOUTPUT_DIR=... -DRELEASE=1.0
set(commit unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND head)
    set(commit ${head})
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/generated/morvane_version.h CONTENT
"// Written by cmake/version.cmake at build time.
#pragma once
#define MORVANE_RELEASE \"${RELEASE}\"
#define MORVANE_COMMIT \"${commit}\"
" @ONLY)
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION CONTENT "${RELEASE}\n${commit}\n" @ONLY)
