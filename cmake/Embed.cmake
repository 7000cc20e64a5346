# korvel_embed_tree(<target> <dir> <symbol>)
# Builds a static library holding every file under <dir> as read-only bytes,
# reachable at run time through base::EmbeddedTree returned by <symbol>().
function(korvel_embed_tree target dir symbol)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(FILTER files EXCLUDE REGEX "/(node_modules|\\.git)/")
  list(FILTER files EXCLUDE REGEX "\\.map$")
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${dir} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC korvel_base)
endfunction()
