# Writes a header and a source that hold each page template as a byte array with a string_view
# named after the file (stem, "-" as "_"). Run at build time: cmake -DOUT_HPP=... -DOUT_CPP=...
# -DNAMESPACE=... -DHEADER_NAME=... -DFILES="a.html;b.html" -P embed_pages.cmake
set(hpp "// Generated from the page templates at build time; edit the .html files instead.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
set(cpp "// Generated from the page templates at build time; edit the .html files instead.\n#include \"${HEADER_NAME}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n")
set(views "")
foreach(file IN LISTS FILES)
  get_filename_component(stem "${file}" NAME_WE)
  string(REPLACE "-" "_" name "${stem}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND hpp "extern const std::string_view ${name};\n")
  string(APPEND cpp "constexpr char k_${name}[] = {${bytes} '\\0'};\n")
  string(APPEND views "const std::string_view ${name}{k_${name}, ${size}};\n")
endforeach()
string(APPEND hpp "\n}  // namespace ${NAMESPACE}\n")
string(APPEND cpp "\n}  // namespace\n\n${views}\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT_HPP}.tmp" "${hpp}")
file(WRITE "${OUT_CPP}.tmp" "${cpp}")
# Only a changed text touches the outputs, so unchanged pages rebuild nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT_HPP}.tmp" "${OUT_HPP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT_CPP}.tmp" "${OUT_CPP}")
