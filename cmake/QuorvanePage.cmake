# The page: built from ui/ with npm when the page exists, else the small
# stand-in page under src/shell/testdata/page; either way the embedder turns
# the files into the compiled-in asset table (quorvane_page_assets).

set(QUORVANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(page_generated ${CMAKE_CURRENT_BINARY_DIR}/page_assets.cpp)

add_executable(quorvane_embed_assets ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_assets.cpp)
target_link_libraries(quorvane_embed_assets PRIVATE quorvane_shell_assets PkgConfig::BROTLIENC fmt::fmt quorvane_warnings)

if(EXISTS ${QUORVANE_UI_DIR}/package.json)
  find_program(QUORVANE_NPM npm REQUIRED)
  set(page_dir ${QUORVANE_UI_DIR}/dist)
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS
    ${QUORVANE_UI_DIR}/src/* ${QUORVANE_UI_DIR}/public/*)
  file(GLOB page_configs CONFIGURE_DEPENDS
    ${QUORVANE_UI_DIR}/index.html ${QUORVANE_UI_DIR}/package.json ${QUORVANE_UI_DIR}/package-lock.json
    ${QUORVANE_UI_DIR}/vite.config.* ${QUORVANE_UI_DIR}/tsconfig*.json)
  set(page_stamp ${CMAKE_CURRENT_BINARY_DIR}/page-build.stamp)
  # npm ci only when the dependencies are missing: it deletes node_modules first.
  add_custom_command(OUTPUT ${page_stamp}
    COMMAND sh -c "[ -d node_modules ] || ${QUORVANE_NPM} ci --no-audit --no-fund"
    COMMAND ${QUORVANE_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    WORKING_DIRECTORY ${QUORVANE_UI_DIR}
    DEPENDS ${page_inputs} ${page_configs}
    COMMENT "Building the page (npm run build in ui/)"
    USES_TERMINAL VERBATIM)
  set(page_dependencies ${page_stamp})
else()
  set(page_dir ${PROJECT_SOURCE_DIR}/src/shell/testdata/page)
  file(GLOB_RECURSE page_dependencies CONFIGURE_DEPENDS ${page_dir}/*)
endif()

add_custom_command(OUTPUT ${page_generated}
  COMMAND quorvane_embed_assets ${page_dir} ${page_generated}
  DEPENDS quorvane_embed_assets ${page_dependencies}
  COMMENT "Embedding the page files"
  VERBATIM)
add_library(quorvane_page_assets STATIC ${page_generated})
target_link_libraries(quorvane_page_assets PUBLIC quorvane_shell_assets)
