# Hyperscan databases compiled at build time (src/detect/hsprebuilt.h).
# The generator links the program's libraries with an empty store, compiles
# every database that first use would and writes them, scrambled, into the
# one source of ravo_hsprebuilt, which the program, the tests and the fuzz
# targets link (the fuzz targets would otherwise spend most of their short
# smoke run compiling them under the sanitizers). Both stores are object
# files, which the linker takes whatever their place on the line.
add_executable(gen_hsprebuilt ${PROJECT_SOURCE_DIR}/tools/gen_hsprebuilt.cpp
  ${PROJECT_SOURCE_DIR}/cmake/hsprebuilt-none.cpp)
target_link_libraries(gen_hsprebuilt PRIVATE ravo_core)
set(_ravo_hs_out ${PROJECT_BINARY_DIR}/gen/hsprebuilt_blob.cpp)
# Under the fuzz build's sanitizers, no allocation stacks or quarantine: they
# make the generator half as fast again. Other builds ignore the setting.
add_custom_command(OUTPUT ${_ravo_hs_out}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=malloc_context_size=0:quarantine_size_mb=0:detect_leaks=0
          $<TARGET_FILE:gen_hsprebuilt> ${_ravo_hs_out}
  DEPENDS gen_hsprebuilt
  COMMENT "Compiling the Hyperscan databases"
  VERBATIM)
add_library(ravo_hsprebuilt OBJECT ${_ravo_hs_out})
target_include_directories(ravo_hsprebuilt PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ravo_all INTERFACE $<TARGET_OBJECTS:ravo_hsprebuilt>)
