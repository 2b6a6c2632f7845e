# The eleven fixed watch lists, generated from data/watch/*.txt into ravo_inv.
file(GLOB _watch_data CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/watch/*.txt)
set(_watch_out ${PROJECT_BINARY_DIR}/gen/inv/watch_lists.cpp)
add_custom_command(OUTPUT ${_watch_out}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen/watch_lists.py
          ${PROJECT_SOURCE_DIR}/data/watch ${_watch_out}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen/watch_lists.py ${_watch_data}
  COMMENT "Generating the watch lists"
  VERBATIM)
target_sources(ravo_inv PRIVATE ${_watch_out})
