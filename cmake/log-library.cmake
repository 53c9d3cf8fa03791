# The log library libhushtone.so links: our host stand-in. Sets
# HUSHTONE_LOG_LIBRARY to the target the library links. The target `log`
# offers the kept lines of host/log/hostlog.h to tests and tools.
add_library(log SHARED ${CMAKE_SOURCE_DIR}/host/log/hostlog.cpp)
target_include_directories(log PUBLIC ${CMAKE_SOURCE_DIR})
set(HUSHTONE_LOG_LIBRARY log)
