# The front end (ui/ builds it into dist/) embedded as a Brotli-compressed asset table.
# kv_assets holds the generated table; kv_core refers to it, so it links kv_assets.
# Without dist/ the table holds a placeholder page, so C++ builds and tests still work.

set(KV_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "The built front end to embed")
set(KV_ASSETS_DIR ${CMAKE_BINARY_DIR}/generated)
set(KV_ASSETS_SOURCE ${KV_ASSETS_DIR}/kv_assets_table.cpp)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(kv_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(kv_embed_assets PRIVATE PkgConfig::BROTLIENC)

# A new, renamed or removed file in dist/ re-runs the glob at build time; the list file
# changes with it and so re-runs the generator even when only a file was removed.
file(GLOB_RECURSE KV_DIST_FILES CONFIGURE_DEPENDS ${KV_DIST_DIR}/*)
list(SORT KV_DIST_FILES)
string(REPLACE ";" "\n" KV_DIST_LISTING "${KV_DIST_FILES}")
file(CONFIGURE OUTPUT ${KV_ASSETS_DIR}/dist_files.txt CONTENT "${KV_DIST_LISTING}\n")

add_custom_command(
  OUTPUT ${KV_ASSETS_SOURCE}
  COMMAND kv_embed_assets ${KV_DIST_DIR} ${KV_ASSETS_SOURCE}
  DEPENDS kv_embed_assets ${KV_DIST_FILES} ${KV_ASSETS_DIR}/dist_files.txt
  COMMENT "Embedding the front end from ${KV_DIST_DIR}"
  VERBATIM)

add_library(kv_assets STATIC ${KV_ASSETS_SOURCE})
target_include_directories(kv_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kv_core PUBLIC kv_assets)
