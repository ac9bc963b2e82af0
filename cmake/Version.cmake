# The one version, project()'s, as a header: the programs' --version, the
# About box and the Windows resources all read it, and the packages are named
# from the same PROJECT_VERSION.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${PROJECT_BINARY_DIR}/generated/quillon/version.h @ONLY)
add_library(quillon_version INTERFACE)
target_include_directories(quillon_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
