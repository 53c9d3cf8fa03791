# Cross build for 64-bit ARM (arm64); tests run under qemu user-mode emulation.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
hushtone_debian_gcc_cross(aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${CMAKE_FIND_ROOT_PATH})
