# Cross build for 32-bit ARM (armhf); tests run under qemu user-mode emulation.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
hushtone_debian_gcc_cross(arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${CMAKE_FIND_ROOT_PATH})
