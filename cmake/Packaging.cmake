# The packages, built by cpack (or the package target) from the install()
# rules above: a .deb on Linux, a setup program and a zip on Windows. Both
# are named from project()'s version and land in <build>/packages.
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillon developers")
set(CPACK_PACKAGE_CONTACT "Quillon developers <dev@quillon.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Without it CPack would use its own placeholder text as the long description.
set(CPACK_PACKAGE_DESCRIPTION
    "Quillon loads Intel HEX firmware into a Tessel device through its bootloader,
over USB HID, a serial port or UDP. It holds the operator's window (quillon),
the loader for terminals, scripts and production lines (quillon-cli), and a
simulated Tessel bootloader to try them without a device (tessel-sim).")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quillon)
set(CPACK_OUTPUT_FILE_PREFIX packages)
# Whatever the build type, the packages carry the programs without debug
# information.
set(CPACK_STRIP_FILES ON)
# Whatever the builder's umask, the packages hold 0755 directories.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  endif()
else()
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingDeb.cmake)
endif()

include(CPack)
