# The sources of libhushtone for each target architecture, named as Soong
# names them (arm, arm64, riscv64, x86, x86_64). device/Android.bp must give
# Soong the same sets; tests/device checks that it does.
#
# Every .cpp of effect/, noise/ and harkd/ is built everywhere except the
# SIMD kernel files, which are built only for the architecture they are
# written for.

set(HUSHTONE_X86_ONLY_SOURCES effect/sample_ops_sse2.cpp effect/sample_ops_avx2.cpp)
set(HUSHTONE_ARM_ONLY_SOURCES effect/sample_ops_neon.cpp)
set(HUSHTONE_SOONG_ARCHES arm arm64 riscv64 x86 x86_64)

# hushtone_library_sources(ROOT ARCH OUT): the sources for ARCH, relative to
# ROOT, sorted. Any other ARCH gets the common sources only (scalar kernels).
function(hushtone_library_sources root arch out)
  file(GLOB sources RELATIVE ${root} CONFIGURE_DEPENDS
    ${root}/effect/*.cpp ${root}/noise/*.cpp ${root}/harkd/*.cpp)
  list(REMOVE_ITEM sources ${HUSHTONE_X86_ONLY_SOURCES} ${HUSHTONE_ARM_ONLY_SOURCES})
  if(arch STREQUAL "x86" OR arch STREQUAL "x86_64")
    list(APPEND sources ${HUSHTONE_X86_ONLY_SOURCES})
  elseif(arch STREQUAL "arm" OR arch STREQUAL "arm64")
    list(APPEND sources ${HUSHTONE_ARM_ONLY_SOURCES})
  endif()
  list(SORT sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# hushtone_soong_arch(PROCESSOR OUT): Soong's name for a CMake processor name.
function(hushtone_soong_arch processor out)
  string(TOLOWER "${processor}" p)
  if(p MATCHES "^(x86_64|amd64)$")
    set(arch x86_64)
  elseif(p MATCHES "^(i[3-6]86|x86)$")
    set(arch x86)
  elseif(p MATCHES "^(aarch64|arm64)")
    set(arch arm64)
  elseif(p MATCHES "^arm")
    set(arch arm)
  else()
    set(arch ${p})
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

# hushtone_write_sources_by_arch(ROOT FILE): every Soong architecture's set,
# one "arch path" line per source, for the check of device/Android.bp.
function(hushtone_write_sources_by_arch root file)
  set(lines "")
  foreach(arch ${HUSHTONE_SOONG_ARCHES})
    hushtone_library_sources(${root} ${arch} sources)
    foreach(src ${sources})
      string(APPEND lines "${arch} ${src}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()
