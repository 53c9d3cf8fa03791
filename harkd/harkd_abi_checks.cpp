// The client's exported functions and the callback slots it calls through
// pass no float: callers and callbacks may be built for the other 32-bit ARM
// float ABI (platform/abi_checks.h). Compile-time checks only.
#include "harkd/harkd.h"
#include "platform/abi_checks.h"

HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_connect_ver);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_disconnect);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_firmware);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_acoustic_model);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_load_language_model);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_mic_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_sensor_hub_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_interrupt_test);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_event_log_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_audio_log_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_audio_buf_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_dock_state);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_recognition_ctrl);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_get_noise_estimate);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_dsp_version);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_mode_times);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_key_value);

HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::load_firmware_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::notify_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::load_acoustic_model_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::load_language_model_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::mic_test_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::sensor_hub_test_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::interrupt_test_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::event_log_ctrl_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::audio_log_ctrl_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::audio_buf_ctrl_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::dock_state_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::recognition_ctrl_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::noise_estimate_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::dsp_version_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::mode_times_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::disconnect_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::key_value_cb);
static_assert(sizeof(harkd_callbacks) == 17 * sizeof(void (*)(void)), "seventeen slots, no more");
