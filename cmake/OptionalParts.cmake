# Whether the test suite and the benchmarks are built. Each option is ON
# (required: the configuration fails without its libraries), OFF, or AUTO
# (the default: built where its libraries are found, skipped with a note
# where not). Sets QUILLON_TESTS_FOUND and QUILLON_BENCH_FOUND.

# option, what it builds, what is missing (empty when nothing is), result variable
function(quillon_decide_part option what missing result)
  string(TOUPPER "${${option}}" _value)
  if(_value STREQUAL "AUTO")
    if(missing)
      message(STATUS "${what}: not built, ${missing} not found (${option}=ON makes it required)")
      set(${result} OFF PARENT_SCOPE)
    else()
      set(${result} ON PARENT_SCOPE)
    endif()
  elseif(${option})
    if(missing)
      message(FATAL_ERROR "${what}: ${missing} not found; install it, or configure with "
                          "-D${option}=AUTO to build without")
    endif()
    set(${result} ON PARENT_SCOPE)
  else()
    set(${result} OFF PARENT_SCOPE)
  endif()
endfunction()

set(_missing "")
if(WIN32)
  # The Windows build compiles Debian's GoogleTest source (googletest).
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    list(APPEND _missing "GoogleTest's source (googletest)")
  endif()
else()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND _missing "GoogleTest (libgtest-dev)")
  endif()
  find_package(Qt6 QUIET COMPONENTS Test)
  if(NOT Qt6Test_FOUND)
    list(APPEND _missing "Qt 6 Test (qt6-base-dev)")
  endif()
endif()
list(JOIN _missing " and " _missing)
quillon_decide_part(QUILLON_BUILD_TESTS "Tests" "${_missing}" QUILLON_TESTS_FOUND)

set(_missing "")
find_package(benchmark QUIET)
if(NOT benchmark_FOUND AND WIN32)
  set(_missing "Google Benchmark for mingw-w64 (Debian packages none)")
elseif(NOT benchmark_FOUND)
  set(_missing "Google Benchmark (libbenchmark-dev)")
endif()
quillon_decide_part(QUILLON_BUILD_BENCH "Benchmarks" "${_missing}" QUILLON_BENCH_FOUND)
