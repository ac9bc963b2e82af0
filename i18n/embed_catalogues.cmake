# Writes a C++ source that holds the gettext catalogues as text, so that a
# program needs neither libintl nor a file beside it. Run as
#   cmake -DOUTPUT=file.cpp -DFILES="/path/en.po;..." -P embed_catalogues.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/EmbedSupport.cmake)
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_file IN LISTS FILES)
  get_filename_component(_language ${_file} NAME_WE)
  quillon_read_hex(${_file} _hex _size)
  # Every byte escaped, so that no byte of the file can end the literal, and
  # adjacent literals of a readable length.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _bytes "${_hex}")
  string(REPEAT "\\\\x.." 16 _sixteen)
  string(REGEX REPLACE "(${_sixteen})" "\\1\"\n    \"" _bytes "${_bytes}")
  string(APPEND _arrays "const char kText${_index}[] =\n    \"${_bytes}\";\n")
  string(APPEND _entries
         "    {\"${_language}\", std::string_view(kText${_index}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_text "// Made by i18n/embed_catalogues.cmake at build time; not to be edited.
#include \"i18n/embedded_catalogues.h\"

namespace quillon::i18n {
namespace {

${_arrays}
const EmbeddedCatalogue kCatalogues[] = {
${_entries}};

}  // namespace

std::span<const EmbeddedCatalogue> EmbeddedCatalogues() {
    return kCatalogues;
}

}  // namespace quillon::i18n
")
quillon_write_if_changed(${OUTPUT} "${_text}")
