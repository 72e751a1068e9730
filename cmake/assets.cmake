# Turns the front-end build directory into a compiled-in table (path -> Brotli bytes, script hashes).
# The packer is a host tool built from tools/asset_packer.cpp; any change in dist/ re-runs it.
if(NOT IS_DIRECTORY "${VELT_DIST_DIR}" OR NOT EXISTS "${VELT_DIST_DIR}/index.html")
  message(FATAL_ERROR
    "The front-end build directory ${VELT_DIST_DIR} is missing or has no index.html.\n"
    "Build the page first: (cd frontend && npm ci && npm run build)")
endif()

add_executable(velt_asset_packer tools/asset_packer.cpp)
target_link_libraries(velt_asset_packer PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
target_compile_options(velt_asset_packer PRIVATE -fno-sanitize=all)
target_link_options(velt_asset_packer PRIVATE -fno-sanitize=all)

file(GLOB_RECURSE VELT_DIST_FILES CONFIGURE_DEPENDS "${VELT_DIST_DIR}/*")
set(VELT_ASSETS_CPP "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${VELT_ASSETS_CPP}"
  COMMAND velt_asset_packer "${VELT_DIST_DIR}" "${VELT_ASSETS_CPP}"
  DEPENDS velt_asset_packer ${VELT_DIST_FILES}
  COMMENT "Embedding the front-end assets from ${VELT_DIST_DIR}"
  VERBATIM)
