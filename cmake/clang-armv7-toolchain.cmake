# The device's compiler for 32-bit ARM: clang for ARMv7-A with NEON, Thumb-2
# code, no exceptions and no RTTI, linked by lld against Debian's armhf
# libraries. Library only (HUSHTONE_LIBRARY_ONLY): nothing here runs.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
hushtone_clang_cross(armv7a-linux-gnueabihf arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mthumb -fno-exceptions -fno-rtti")
