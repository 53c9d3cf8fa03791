# The include direction check finds what it is there for: it runs on a small
# tree (layers_fixture/) with one include of each kind, and must refuse
# exactly the two that go the wrong way.
# Usage: cmake -DCHECK=<check_layers.cmake> -DFIXTURE=<layers_fixture> -P check_layers_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
set(failures "")
if(rc EQUAL 0)
  string(APPEND failures "  the check passed a tree with wrong includes\n")
endif()
foreach(expected
    "noise/list_of_contexts.cpp includes effect/context.h: noise/ may not use effect/"
    "harkd/logs_on_host.cpp includes host/log/hostlog.h, which is not part of the library")
  string(FIND "${text}" "${expected}" at)
  if(at LESS 0)
    string(APPEND failures "  not reported: ${expected}\n")
  endif()
endforeach()
foreach(allowed effect/context.h harkd/client.h platform/types.h)
  string(FIND "${text}" "  ${allowed} includes" at)
  if(NOT at LESS 0)
    string(APPEND failures "  refused although allowed: ${allowed}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "check_layers.cmake:\n${failures}output was:\n${text}")
endif()
