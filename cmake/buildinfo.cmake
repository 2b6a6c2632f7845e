# Version, source revision and modified flag, recorded at build time.
find_package(Git QUIET)
set(RAVO_REVISION "")
set(RAVO_MODIFIED "false")
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE RAVO_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _dirty STREQUAL "")
    set(RAVO_MODIFIED "true")
  endif()
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gen)
configure_file(${PROJECT_SOURCE_DIR}/cmake/buildinfo.cpp.in ${PROJECT_BINARY_DIR}/gen/buildinfo.cpp @ONLY)
add_library(ravo_buildinfo STATIC ${PROJECT_BINARY_DIR}/gen/buildinfo.cpp)
target_include_directories(ravo_buildinfo PUBLIC ${PROJECT_SOURCE_DIR}/src)
