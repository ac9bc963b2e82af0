# The Windows packages, made by CPack in the mingw-w64 cross build: a setup
# program (NSIS, with makensis from the build machine) and a portable zip,
# both holding the installed tree (bin/quillon.exe, bin/quillon-cli.exe,
# bin/tessel-sim.exe). The programs link statically (cmake/mingw-w64.cmake)
# and import only Windows' own DLLs, so nothing else goes beside them.
# Packaging.cmake sets the general CPack variables before this file and
# includes CPack after it.

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_STRIP_FILES ON)
# quillon-<version>-win64.zip; the setup program's name gets "-setup" below.
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quillon")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Quillon")
# The Start-menu shortcut: the window, under the name users know it by.
set(CPACK_PACKAGE_EXECUTABLES "quillon;Quillon")

# The setup shows the licence on a page of its own before anything is installed.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_BINARY_DIR}/LICENSE.txt")
set(CPACK_NSIS_PACKAGE_NAME "Quillon")
set(CPACK_NSIS_DISPLAY_NAME "Quillon")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/res/quillon.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/res/quillon.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\quillon.exe")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# Our template (cmake/nsis/NSIS.template.in) in place of CPack's, whose
# installer always asks for administrator rights.
list(PREPEND CPACK_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/nsis")

# CPack names every package after CPACK_PACKAGE_FILE_NAME, which also names
# the zip's top folder; only the setup program's own name differs.
set(_quillon_cpack_windows "${CMAKE_BINARY_DIR}/CPackWindowsOptions.cmake")
file(WRITE "${_quillon_cpack_windows}"
     "if(CPACK_GENERATOR STREQUAL \"NSIS\")\n"
     "  set(CPACK_PACKAGE_FILE_NAME \"${CPACK_PACKAGE_FILE_NAME}-setup\")\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE "${_quillon_cpack_windows}")
