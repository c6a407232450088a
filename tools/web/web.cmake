# The web page the launcher serves, made at build time into web/ beside the
# door: Debian's xterm.js (node-xterm) bundled by Debian's esbuild into one
# script, the page's own files minified beside it. Nothing is fetched: the
# two packages are all it needs. The launcher finds the page beside the door
# it runs, and an installed launcher in ../share/dodode/web.
find_program(DODODE_ESBUILD esbuild)
set(DODODE_NODE_MODULES /usr/share/nodejs CACHE PATH "Where Debian's node-xterm is (its xterm/ directory)")
set(web_out ${CMAKE_BINARY_DIR}/web)
set(web_src ${CMAKE_SOURCE_DIR}/tools/web)
if(DODODE_ESBUILD AND EXISTS ${DODODE_NODE_MODULES}/xterm/package.json)
  set(web_files ${web_out}/index.html ${web_out}/page.css ${web_out}/page.js ${web_out}/xterm.js ${web_out}/xterm.css)
  set(esbuild ${CMAKE_COMMAND} -E env NODE_PATH=${DODODE_NODE_MODULES} ${DODODE_ESBUILD} --log-level=warning)
  add_custom_command(OUTPUT ${web_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${web_out}
    COMMAND ${CMAKE_COMMAND} -E copy ${web_src}/index.html ${web_out}/index.html
    COMMAND ${esbuild} ${web_src}/terminal.js --bundle --minify --format=iife --outfile=${web_out}/xterm.js
    COMMAND ${esbuild} ${DODODE_NODE_MODULES}/xterm/lib/xterm.css --minify --outfile=${web_out}/xterm.css
    COMMAND ${esbuild} ${web_src}/page.js --minify --outfile=${web_out}/page.js
    COMMAND ${esbuild} ${web_src}/page.css --minify --outfile=${web_out}/page.css
    DEPENDS ${web_src}/index.html ${web_src}/page.css ${web_src}/page.js ${web_src}/terminal.js
            ${DODODE_NODE_MODULES}/xterm/package.json
    COMMENT "Bundling the web page"
    VERBATIM)
  add_custom_target(web_page ALL DEPENDS ${web_files})
  install(FILES ${web_files} DESTINATION share/dodode/web)
else()
  message(STATUS "The web page is not built: it needs Debian's esbuild and node-xterm")
endif()
