# The device's compiler for 64-bit ARM: clang, no exceptions and no RTTI,
# linked by lld against Debian's arm64 libraries. Library only
# (HUSHTONE_LIBRARY_ONLY): nothing here runs.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
hushtone_clang_cross(aarch64-linux-gnu aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti")
