# korvel_embed_tree(<target> <dir> <symbol>)
# Builds a static library holding every file under <dir> as read-only bytes,
# reachable at run time through base::EmbeddedTree returned by <symbol>().
# Left out: source maps and anything inside node_modules or .git folders.
function(korvel_embed_tree target dir symbol)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(files "")
  foreach(f ${found})
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "cannot embed a file whose name holds a semicolon under ${dir}: ${f}")
    endif()
    file(RELATIVE_PATH rel "${dir}" "${f}")
    if(NOT rel MATCHES "(^|/)(node_modules|\\.git)/" AND NOT rel MATCHES "\\.map$")
      list(APPEND files "${f}")
    endif()
  endforeach()
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${dir} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  # The generated source is rewritten only when the list of files or a size
  # changes, but the assembler reads the files themselves: an edit that keeps
  # a file's size must still rebuild the object.
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC korvel_base)
endfunction()
