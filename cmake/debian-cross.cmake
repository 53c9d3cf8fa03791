# Steps the cross toolchains share: Debian's cross libraries, headers and
# packages under /usr/<triple>, and programs from the build machine.

macro(hushtone_debian_cross_root triple)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_FIND_ROOT_PATH /usr/${triple})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endmacro()

# Debian's GCC cross compilers for <triple>.
macro(hushtone_debian_gcc_cross triple)
  hushtone_debian_cross_root(${triple})
  set(CMAKE_C_COMPILER ${triple}-gcc)
  set(CMAKE_CXX_COMPILER ${triple}-g++)
endmacro()

# clang generating code for <target>, linked by lld against Debian's cross
# libraries for <triple>, with the LLVM tools for the symbol checks.
macro(hushtone_clang_cross target triple)
  hushtone_debian_cross_root(${triple})
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${target})
  set(CMAKE_CXX_COMPILER_TARGET ${target})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
  set(CMAKE_NM llvm-nm)
  set(CMAKE_READELF llvm-readelf)
endmacro()
