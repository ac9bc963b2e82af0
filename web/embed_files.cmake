# Writes a C++ source that holds files as byte arrays, with their names and
# content types, so that the server never reads a page from disk. Run as
#   cmake -DOUTPUT=file.cpp -DBASE=dir -DFILES="a.html;b.js" -P embed_files.cmake
# Names are the files' paths below BASE.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/EmbedSupport.cmake)
set(_types_html "text/html; charset=utf-8")
set(_types_css "text/css; charset=utf-8")
set(_types_js "text/javascript; charset=utf-8")
set(_types_svg "image/svg+xml")
set(_types_png "image/png")

set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_file IN LISTS FILES)
  get_filename_component(_ext ${_file} LAST_EXT)
  string(SUBSTRING "${_ext}" 1 -1 _ext)
  if(NOT DEFINED _types_${_ext})
    message(FATAL_ERROR "embed: no content type known for ${_file}")
  endif()
  quillon_read_hex(${BASE}/${_file} _hex _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Lines of a readable length.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " _bytes "${_bytes}")
  # An empty file still needs one element: C++ has no empty arrays.
  if(_size EQUAL 0)
    set(_bytes "0x00")
  endif()
  string(APPEND _arrays "const unsigned char kFile${_index}[] = {\n    ${_bytes}\n};\n")
  string(APPEND _entries "    {\"${_file}\", \"${_types_${_ext}}\", kFile${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_text "// Made by web/embed_files.cmake at build time; not to be edited.
#include \"web/embedded_files.h\"

namespace quillon::web {
namespace {

${_arrays}
const EmbeddedFile kFiles[] = {
${_entries}};

}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() {
    return kFiles;
}

}  // namespace quillon::web
")
quillon_write_if_changed(${OUTPUT} "${_text}")
