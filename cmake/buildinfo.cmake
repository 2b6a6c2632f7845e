# Version, source revision and modified flag, recorded at build time: the
# file is written once at configure time and refreshed before every build.
find_package(Git QUIET)
set(_ravo_bi_out ${PROJECT_BINARY_DIR}/gen/buildinfo.cpp)
set(_ravo_bi_args -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${_ravo_bi_out} -DVERSION=${PROJECT_VERSION}
  -DGIT=${GIT_EXECUTABLE})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gen)
execute_process(COMMAND ${CMAKE_COMMAND} ${_ravo_bi_args} -P ${PROJECT_SOURCE_DIR}/cmake/buildinfo-write.cmake)
add_custom_target(ravo_buildinfo_refresh
  COMMAND ${CMAKE_COMMAND} ${_ravo_bi_args} -P ${PROJECT_SOURCE_DIR}/cmake/buildinfo-write.cmake
  BYPRODUCTS ${_ravo_bi_out}
  VERBATIM)
add_library(ravo_buildinfo STATIC ${_ravo_bi_out})
add_dependencies(ravo_buildinfo ravo_buildinfo_refresh)
target_include_directories(ravo_buildinfo PUBLIC ${PROJECT_SOURCE_DIR}/src)
