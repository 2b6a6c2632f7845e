# Hyperscan databases compiled at build time (src/inv/detect/hsprebuilt.h).
# The generator links the program's libraries with an empty store, compiles
# every database that first use would and writes them, scrambled, into the
# one source of ravo_hsprebuilt, which the program and the tests link. The
# fuzz build keeps the empty store: under its sanitizers the generator would
# take most of a minute. Both stores are object files, which the linker takes
# whatever their place on the line.
set(_ravo_hs_none ${PROJECT_SOURCE_DIR}/cmake/hsprebuilt-none.cpp)
if(RAVO_FUZZ)
  add_library(ravo_hsprebuilt OBJECT ${_ravo_hs_none})
else()
  add_executable(gen_hsprebuilt ${PROJECT_SOURCE_DIR}/tools/gen_hsprebuilt.cpp ${_ravo_hs_none})
  target_link_libraries(gen_hsprebuilt PRIVATE ravo_core)
  set(_ravo_hs_out ${PROJECT_BINARY_DIR}/gen/hsprebuilt_blob.cpp)
  add_custom_command(OUTPUT ${_ravo_hs_out}
    COMMAND gen_hsprebuilt ${_ravo_hs_out}
    DEPENDS gen_hsprebuilt
    COMMENT "Compiling the Hyperscan databases"
    VERBATIM)
  add_library(ravo_hsprebuilt OBJECT ${_ravo_hs_out})
endif()
target_include_directories(ravo_hsprebuilt PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ravo_all INTERFACE $<TARGET_OBJECTS:ravo_hsprebuilt>)
