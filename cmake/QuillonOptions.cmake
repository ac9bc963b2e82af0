# Compiler settings shared by every target of the project: link this
# interface library instead of setting flags target by target.
add_library(quillon_options INTERFACE)
target_compile_features(quillon_options INTERFACE cxx_std_20)
target_include_directories(quillon_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(quillon_options INTERFACE -Wall -Wextra -Wshadow -Wconversion
                                                 -Wno-sign-conversion)
if(QUILLON_WERROR)
  target_compile_options(quillon_options INTERFACE -Werror)
endif()

# Hardening, as distributions build their packages: fortified string and
# memory functions, a stack protector, position-independent programs and
# read-only relocations bound at start-up; on Windows, ASLR with 64-bit
# addresses and DEP. _FORTIFY_SOURCE needs the optimiser and is left out
# of sanitizer builds, whose own interceptors it would bypass.
if(QUILLON_HARDEN)
  if(WIN32)
    target_link_options(quillon_options INTERFACE -Wl,--dynamicbase -Wl,--high-entropy-va
                        -Wl,--nxcompat)
  else()
    target_compile_options(quillon_options INTERFACE -fstack-protector-strong)
    if(NOT QUILLON_SANITIZE)
      target_compile_options(quillon_options INTERFACE
                             $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endif()
    target_link_options(quillon_options INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

if(QUILLON_SANITIZE)
  # Stop at the first report: a sanitizer finding is a failed test, not a warning.
  set(_san -fsanitize=${QUILLON_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(quillon_options INTERFACE ${_san})
  target_link_options(quillon_options INTERFACE ${_san})
endif()

if(WIN32)
  # Windows 7 and later; no min/max macros over std::min and std::max.
  target_compile_definitions(quillon_options INTERFACE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX
                                                       __USE_MINGW_ANSI_STDIO=1
                                                       WIN32_LEAN_AND_MEAN)
endif()
