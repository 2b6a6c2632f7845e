# The format signature table, turned from data/signatures.tsv into a
# gzip-compressed block inside ravo_containers.
set(_sig_out ${PROJECT_BINARY_DIR}/gen/containers/signatures_block.cpp)
add_custom_command(OUTPUT ${_sig_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gen/inv
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen/signatures.py
          ${PROJECT_SOURCE_DIR}/data/signatures.tsv ${_sig_out}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen/signatures.py ${PROJECT_SOURCE_DIR}/data/signatures.tsv
  COMMENT "Generating the format signature table"
  VERBATIM)
target_sources(ravo_containers PRIVATE ${_sig_out})
