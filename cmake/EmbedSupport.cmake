# Helpers of the scripts that build files into the programs as C++ sources
# (web/embed_files.cmake, i18n/embed_catalogues.cmake), run with cmake -P.

# The bytes of `file` as lowercase hex digits, two a byte, and their count.
function(quillon_read_hex file hex_var size_var)
  file(READ ${file} _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  set(${hex_var} "${_hex}" PARENT_SCOPE)
  set(${size_var} ${_size} PARENT_SCOPE)
endfunction()

# Writes `text` to `path` only when it changes, so that an unchanged input
# rebuilds nothing.
function(quillon_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} _old)
    if(_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
