# Header-only packages of the build machine, for a cross build. CLI11 is
# plain headers, but its package files point at the host's whole
# /usr/include, which must not reach the Windows compiler. A stand-in
# package names only CLI11's own folder, so that find_package(CLI11) works
# unchanged everywhere.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers}/include ${_host_headers}/cmake/CLI11)
if(NOT EXISTS ${_host_headers}/include/CLI)
  file(CREATE_LINK /usr/include/CLI ${_host_headers}/include/CLI SYMBOLIC)
endif()
file(WRITE ${_host_headers}/cmake/CLI11/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}/include)
endif()
")
set(CLI11_DIR ${_host_headers}/cmake/CLI11 CACHE PATH "CLI11 for the cross build" FORCE)
