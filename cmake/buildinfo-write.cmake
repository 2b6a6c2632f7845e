# Writes gen/buildinfo.cpp from the source tree's revision and modified flag.
# Run at configure time and again at every build (cmake -P), so the program
# names the revision it was built from; the file is rewritten only when its
# text changes, so an unchanged tree relinks nothing.
#   -DSRC=<source dir> -DOUT=<file> -DVERSION=<version> -DGIT=<git or empty>
set(RAVO_REVISION "")
set(RAVO_MODIFIED "false")
if(GIT AND EXISTS ${SRC}/.git)
  execute_process(COMMAND ${GIT} rev-parse HEAD WORKING_DIRECTORY ${SRC}
    OUTPUT_VARIABLE RAVO_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} status --porcelain --untracked-files=no WORKING_DIRECTORY ${SRC}
    OUTPUT_VARIABLE _dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _dirty STREQUAL "")
    set(RAVO_MODIFIED "true")
  endif()
endif()
set(PROJECT_VERSION ${VERSION})
configure_file(${SRC}/cmake/buildinfo.cpp.in ${OUT} @ONLY)
