/* The C interface of the capture library (libbrindle_capture). Strings are NUL-terminated UTF-8;
 * arguments are owned by the caller and copied during the call. Results are 32-bit signed
 * integers unless said otherwise.
 *
 * Calling order: bn_capture_start, any number of bn_capture_add_warning, bn_capture_stop; then a
 * new start is accepted. The three are serialised by one library-wide lock, block their caller
 * (start until both sources run or failed, stop until both tracks and meta.json are closed), and
 * should not be called from a thread the library's main queue depends on. The permission
 * functions may be called at any time and do not take the lock.
 *
 * The log callback receives one line per call, without a line terminator, valid only during the
 * call; it is called from the library's threads, also concurrently, from the moment
 * bn_capture_start is entered until bn_capture_stop has returned (after a failed start: until
 * bn_capture_start has returned). It must not block and must not call bn_capture_start,
 * bn_capture_stop or bn_capture_add_warning. It may be NULL. */
#ifndef BRINDLE_CAPTURE_H
#define BRINDLE_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BN_EXPORT __attribute__((visibility("default")))

typedef void (*bn_log_fn)(const char* line);

/* Results of bn_capture_start. */
enum {
  BN_START_OK = 0,
  BN_START_ALREADY_RECORDING = 1,
  BN_START_FAILED = 2,
  BN_START_SCREEN_PERMISSION_REQUIRED = 3,
  BN_START_NO_DISPLAY = 4,
  BN_START_MIC_FORMAT_UNAVAILABLE = 5
};

/* Records into the session folder: audio/mic.caf, audio/system.caf, .brindle/recording/meta.json.
 * A NULL folder is refused with BN_START_FAILED. */
BN_EXPORT int32_t bn_capture_start(const char* session_dir, bn_log_fn log);
/* 0 stopped; 1 no recording was running; 2 the stop failed (meta.json could not be written). */
BN_EXPORT int32_t bn_capture_stop(void);
/* 0 added to the running recording's warnings; 1 nothing added (no recording, or a NULL text). */
BN_EXPORT int32_t bn_capture_add_warning(const char* text);
/* "screen_audio=<authorized|missing> microphone=<state> identity=<id|none> pid=<pid> arg=<argv0>",
 * with " sound_server=unreachable" before " pid=" when a permission is missing because no sound
 * server answers; allocated with malloc: release it with free. Never NULL. Never prompts. */
BN_EXPORT char* bn_permission_status(void);
/* Asks for microphone access when it was never decided and waits for the answer; 1 when access is
 * authorized afterwards, else 0. */
BN_EXPORT int32_t bn_request_microphone(void);
/* 1 when screen and system-audio capture is allowed (asking when it is not), else 0. */
BN_EXPORT int32_t bn_request_screen(void);

#ifdef __cplusplus
}
#endif

#endif
