# Run at every build (cmake -P): records the release and the commit of the
# source tree in VERSION, beside the programs, which read it for --version,
# and in COMMIT for the installed Python package.
# The programs themselves carry only the release, so that a commit that
# changes no code changes no program (the suite's records stand by the
# programs' digest). VERSION is rewritten only when its text changes.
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
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION CONTENT "${RELEASE}\n${commit}\n" @ONLY)
# The installed Python package's python/morvane/COMMIT (version.py).
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/COMMIT CONTENT "${commit}\n" @ONLY)
