# Header-only packages of the build machine, for a cross build. CLI11 and
# nlohmann-json are plain headers, but their package files point at the
# host's whole /usr/include, which must not reach the Windows compiler.
# Stand-in packages name only each one's own folder, so that find_package
# works unchanged everywhere.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers}/include ${_host_headers}/cmake/CLI11
     ${_host_headers}/cmake/nlohmann_json)
foreach(_folder CLI nlohmann)
  if(NOT EXISTS ${_host_headers}/include/${_folder})
    file(CREATE_LINK /usr/include/${_folder} ${_host_headers}/include/${_folder} SYMBOLIC)
  endif()
endforeach()
file(WRITE ${_host_headers}/cmake/CLI11/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}/include)
endif()
")
set(CLI11_DIR ${_host_headers}/cmake/CLI11 CACHE PATH "CLI11 for the cross build" FORCE)
# The version file is the host package's own, so that a version asked for
# is checked against the headers actually used.
file(WRITE ${_host_headers}/cmake/nlohmann_json/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}/include)
endif()
")
configure_file(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
               ${_host_headers}/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake COPYONLY)
set(nlohmann_json_DIR ${_host_headers}/cmake/nlohmann_json CACHE PATH
    "nlohmann-json for the cross build" FORCE)
