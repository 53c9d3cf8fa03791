# 32-bit ARM with Android's armeabi-v7a calling convention: ARMv7-A, NEON,
# float arguments in core registers (-mfloat-abi=softfp), built with Debian's
# soft-float (armel) cross compiler. Library only (HUSHTONE_LIBRARY_ONLY).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
hushtone_debian_gcc_cross(arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfloat-abi=softfp -mfpu=neon -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfloat-abi=softfp -mfpu=neon -mthumb")
