# The log library libhushtone.so links: our host stand-in by default, or
# with HUSHTONE_PLATFORM_LOG the platform's own liblog and <android/log.h>
# (Debian's android-liblog-dev), as on a device. Sets HUSHTONE_LOG_LIBRARY to
# the target the library links. The target `log` always offers the kept
# lines of host/log/hostlog.h to tests and tools; over the platform's liblog
# it defines no log call of its own and only keeps what liblog hands it.
if(NOT HUSHTONE_PLATFORM_LOG)
  add_library(log SHARED ${CMAKE_SOURCE_DIR}/host/log/hostlog.cpp)
  target_include_directories(log PUBLIC ${CMAKE_SOURCE_DIR})
  set(HUSHTONE_LOG_LIBRARY log)
  return()
endif()

find_path(HUSHTONE_PLATFORM_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(HUSHTONE_PLATFORM_LOG_LIBRARY log
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH)
if(NOT HUSHTONE_PLATFORM_LOG_INCLUDE_DIR OR NOT HUSHTONE_PLATFORM_LOG_LIBRARY)
  message(FATAL_ERROR "HUSHTONE_PLATFORM_LOG needs android-liblog-dev (<android/log.h> and liblog)")
endif()
add_library(platform_log SHARED IMPORTED)
set_target_properties(platform_log PROPERTIES IMPORTED_LOCATION ${HUSHTONE_PLATFORM_LOG_LIBRARY})
target_include_directories(platform_log INTERFACE ${HUSHTONE_PLATFORM_LOG_INCLUDE_DIR})
# platform/android_log.h then includes <android/log.h>, as under __ANDROID__.
target_compile_definitions(platform_log INTERFACE HUSHTONE_PLATFORM_LOG_HEADER=1)

add_library(log SHARED ${CMAKE_SOURCE_DIR}/host/log/hostlog.cpp)
set_target_properties(log PROPERTIES OUTPUT_NAME hostlog_capture)
target_include_directories(log PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(log PRIVATE HOSTLOG_OVER_PLATFORM_LOG=1)
target_link_libraries(log PUBLIC platform_log)
set(HUSHTONE_LOG_LIBRARY platform_log)
