# Checks the dynamic symbols of libhushtone.so.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
# The same, C++ names demangled: "T android::EffectHushtone_init(...)".
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE demangled
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -C failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)

set(failures "")

# Everything the library exports: the platform's entry (the library record,
# the descriptor, the interface table and their functions), the DSP client
# (every function its public header marks HUSHTONE_EXPORT), and the effect's
# and the noise subsystem's functions, by name. Nothing else of the library
# may be in the dynamic table.
file(STRINGS ${CLIENT_HEADER} client_exports REGEX "^HUSHTONE_EXPORT .*[ *]harkd_[a-z0-9_]+\\(")
list(TRANSFORM client_exports REPLACE "^HUSHTONE_EXPORT .*[ *](harkd_[a-z0-9_]+)\\(.*$" "\\1")
list(LENGTH client_exports client_export_count)
if(client_export_count LESS 2)
  message(FATAL_ERROR "no exported function found in ${CLIENT_HEADER}")
endif()
set(exported_c
  AELI gEffectHushtoneDescriptor gEffectHushtoneInterface
  EffectCreate EffectRelease EffectGetDescriptor
  Effect_process Effect_command Effect_getDescriptor
  ${client_exports})
set(exported_cxx
  android::EffectHushtone_init android::EffectHushtone_memInit android::EffectHushtone_memFree
  android::EffectHushtone_setParameter android::EffectHushtone_getParameter
  android::EffectHushtone_getConfig android::EffectHushtone_setVolume
  android::EffectHushtone_process android::EffectHushtone_dump
  check_harkd_ok compute_noise_estimate
  dsp_get_noise_estimate dsp_cancel_noise_estimate dsp_noise_est_cb dsp_disconnect_cb)
foreach(sym ${exported_c})
  if(NOT defined MATCHES "[ \t][A-Za-z][ \t]${sym}\n")
    string(APPEND failures "  not exported unmangled: ${sym}\n")
  endif()
endforeach()
foreach(sym ${exported_cxx})
  if(NOT demangled MATCHES "[ \t][A-Za-z][ \t]${sym}\\(")
    string(APPEND failures "  not exported: ${sym}\n")
  endif()
endforeach()

# What stays inside: the client's internals, the hand-over, the waiting
# list, the link's state, the kernels and their selection.
set(hidden
  harkd_send_message harkd_send_file harkd_reader_thread harkd_on_stop_signal harkd_dispatch
  harkd_problem_ harkd_on_reader_thread
  gHarkdSocket gHarkdCallbacks
  level_handover_ noise_list_ gNoiseList
  gDspConnected gDspErrorCount gDspDisconnectCount gDspCallbacks dsp_link_stats
  sample_kernels_ gSampleKernels apply_gain_i16 accumulate_saturate sanitize_gain)
foreach(sym ${hidden})
  if(demangled MATCHES "${sym}")
    string(APPEND failures "  internal symbol exported: ${sym}\n")
  endif()
endforeach()

# Any other name: the linker's own, and a sanitizer's (AddressSanitizer's
# marks of exported globals, __odr_asan.NAME, among them), may be there.
string(REGEX MATCHALL "[^\n]+" defined_lines "${demangled}")
foreach(line ${defined_lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "\\(.*" "" name "${name}")
  list(FIND exported_c "${name}" c_index)
  list(FIND exported_cxx "${name}" cxx_index)
  if(c_index LESS 0 AND cxx_index LESS 0 AND NOT name MATCHES
     "^(_init|_fini|_edata|_end|__bss_start|__end__|_bss_end__|__bss_start__|__bss_end__|__end__|__(asan|ubsan|tsan|sanitizer|lsan)_.*|___asan_.*|__odr_asan[._].*)$")
    string(APPEND failures "  exported but not marked: ${line}\n")
  endif()
endforeach()

set(bound_at_load
  __android_log_print
  KivraSpeakerHelper_enableRingtoneModeOverride
  KivraSpeakerHelper_disableRingtoneModeOverride
  KivraSpeakerHelper_setAudioLatency
  KivraSpeakerHelper_isRingtoneMode
  KivraSpeakerHelper_setRingtoneModeLevel)
foreach(sym ${bound_at_load})
  if(NOT undefined MATCHES "U ${sym}\n")
    string(APPEND failures "  not left undefined: ${sym}\n")
  endif()
  if(defined MATCHES "[ \t]${sym}\n")
    string(APPEND failures "  defined in the library: ${sym}\n")
  endif()
endforeach()

foreach(needed ${NEEDED})
  string(REPLACE "." "\\." needed_re "${needed}")
  if(NOT dynamic MATCHES "\\[${needed_re}\\]")
    string(APPEND failures "  no DT_NEEDED entry for ${needed}\n")
  endif()
endforeach()

# Nothing else but the C and C++ runtimes (and a sanitizer's).
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed_entries "${dynamic}")
foreach(entry ${needed_entries})
  string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" lib "${entry}")
  list(FIND NEEDED "${lib}" expected)
  if(expected LESS 0 AND NOT lib MATCHES
     "^(lib(c|m|dl|rt|pthread|stdc\\+\\+|c\\+\\+|gcc_s|asan|ubsan|tsan)\\.so(\\.[0-9]+)*|ld-linux.*)$")
    string(APPEND failures "  unexpected DT_NEEDED entry ${lib}\n")
  endif()
endforeach()

# Resident once loaded (-z nodelete): its threads and its SIGINT handler
# outlive a dlclose, so the dynamic loader must never unmap it.
if(NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NODELETE")
  string(APPEND failures "  not marked NODELETE (FLAGS_1): a dlclose would unmap it\n")
endif()

# Built without exceptions and RTTI, as the device builds C++: nothing may
# throw, catch, unwind through C++ frames or ask for type information.
string(REGEX MATCHALL "U [^\n]*(__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__cxa_rethrow|__gxx_personality_v0|__throw_[a-z_]+|_ZTVN10__cxxabiv1[0-9a-z_]*|__dynamic_cast)[^\n]*" exception_refs "${undefined}")
foreach(ref ${exception_refs})
  string(APPEND failures "  exception or RTTI support used: ${ref}\n")
endforeach()

# softfp: float arguments in core registers, as on Android's armeabi-v7a.
if(FLOAT_ABI STREQUAL "softfp")
  execute_process(COMMAND ${READELF} -A ${LIBRARY} OUTPUT_VARIABLE attributes)
  if(attributes MATCHES "Tag_ABI_VFP_args: VFP registers")
    string(APPEND failures "  built for the hard-float calling convention, not softfp\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "libhushtone.so symbol table:\n${failures}")
endif()
message(STATUS "libhushtone.so symbol table as expected")
