# Run by cpack in the staging tree before it makes the .deb (see
# PackagingDeb.cmake), for what Debian asks of a package's files beyond what
# the install() rules do.
set(root "${CPACK_TEMPORARY_DIRECTORY}/usr")

# The changelog is installed plain; Debian wants it gzip -9n'd: no name and
# no time stamp in the header. (The man pages are installed gzipped so.)
find_program(QUILLON_GZIP gzip REQUIRED)
# -f: a changelog left gzipped by an earlier run in the same staging tree.
execute_process(COMMAND ${QUILLON_GZIP} -9nf "${root}/share/doc/quillon/changelog"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip -9n the changelog failed: ${status}")
endif()

# CPACK_STRIP_FILES has stripped the programs already; as dh_strip does, the
# compiler's .comment and .note go as well.
find_program(QUILLON_STRIP strip REQUIRED)
file(GLOB programs "${root}/bin/*")
execute_process(COMMAND ${QUILLON_STRIP} --remove-section=.comment --remove-section=.note
                        ${programs} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "strip ${programs} failed: ${status}")
endif()
