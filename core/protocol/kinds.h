/*
 * Defines the wire error kinds as compile-time constants. Each one pairs the name written to the
 * error's data.kind with the numeric code written as the error code, plus an optional fixed
 * sentence. kKinds collects them all for lookups by name, as CodeOf in message.cpp does. Make
 * copies a kind into a protocol error with its sentence, and Errorf pairs its name and code with a
 * formatted message.
 */
#pragma once
// The error kinds of the line protocol: each one's name on the wire, its code and, for some, the
// sentence fixed for it. Code names a kind only through these constants, so that a misspelt kind
// does not compile; kinds read from a peer stay texts.
#include <cstdint>
#include <string_view>

namespace quillon::protocol {

// Name and Message are string_views over literals, which lets a Kind live in constexpr tables and
// be copied by value into kKinds; Make turns the views into owned strings.
struct Kind {
  std::string_view Name;
  std::int64_t Code;
  std::string_view Message;  // the fixed sentence; empty when whoever raises the error chooses it
};

inline constexpr Kind KindProtocolMismatch{"protocol_mismatch", 1000,
                                           "The application and its helper use different protocol versions."};
inline constexpr Kind KindNotImplemented{"not_implemented", 1001, "This operation is not implemented yet."};
inline constexpr Kind KindHandshakeRequired{"handshake_required", 1002,
                                            "The handshake (hello) must come first."};
inline constexpr Kind KindShuttingDown{"shutting_down", 1003, "The process is shutting down."};
inline constexpr Kind KindAlreadyInitialized{"already_initialized", 1004, "The handshake was already done."};
// From here to microphone_permission_required the sentence is empty, so Make yields an error with
// an empty Message and callers use Errorf to give one.
inline constexpr Kind KindCanceled{"canceled", 1005, ""};
// Codes jump from the 1000 block to 2001 here, and later to 3001, 4001, 5001 and 6001, with kinds
// of related names sharing a block.
inline constexpr Kind KindSessionNotFound{"session_not_found", 2001, ""};
inline constexpr Kind KindNoAudio{"no_audio", 2002, ""};
inline constexpr Kind KindSessionUnreadable{"session_unreadable", 2003, ""};
inline constexpr Kind KindTranscriptSaveError{"transcript_save_error", 2004, ""};
inline constexpr Kind KindEngineCrashed{"engine_crashed", 2005, ""};
inline constexpr Kind KindJobNotFailed{"job_not_failed", 2006, ""};
inline constexpr Kind KindForbiddenRecordingsDir{"forbidden_recordings_dir", 3001, ""};
inline constexpr Kind KindInvalidValue{"invalid_value", 3002, ""};
inline constexpr Kind KindConfigWriteFailed{"config_write_failed", 3003, ""};
inline constexpr Kind KindStartupCheckFailed{"startup_check_failed", 4001, ""};
inline constexpr Kind KindModelMissing{"model_missing", 5001, ""};
inline constexpr Kind KindDownloadDamaged{"download_damaged", 5002, ""};
inline constexpr Kind KindDiskFull{"disk_full", 5003, ""};
inline constexpr Kind KindNetworkError{"network_error", 5004, ""};
inline constexpr Kind KindDownloadUnavailable{"download_unavailable", 5005, ""};
inline constexpr Kind KindScreenPermissionRequired{"screen_permission_required", 6001, ""};
inline constexpr Kind KindNoDisplay{"no_display", 6002, ""};
inline constexpr Kind KindAlreadyRecording{"already_recording", 6003, ""};
inline constexpr Kind KindDiskLow{"disk_low", 6004, ""};
inline constexpr Kind KindMicrophonePermissionRequired{"microphone_permission_required", 6005, ""};
// From here on the codes are the reserved JSON-RPC 2.0 error codes, which is why they are
// negative, and each kind keeps a fixed sentence.
inline constexpr Kind KindParseError{"parse_error", -32700, "The message is not valid JSON."};
inline constexpr Kind KindInvalidRequest{"invalid_request", -32600, "The message is not a valid request."};
// Shares -32600 with invalid_request, so a peer can tell the two apart only by the kind name;
// CodeOf still returns -32600 for either, because every name in the table is distinct.
inline constexpr Kind KindLineTooLong{"line_too_long", -32600, "The message is too long."};
inline constexpr Kind KindMethodNotFound{"method_not_found", -32601, "The method does not exist."};
inline constexpr Kind KindInvalidParams{"invalid_params", -32602, "The parameters are not valid."};
// Its code -32603 is also what CodeOf returns for a name not in the table and the default code
// Error::FromChild starts from.
inline constexpr Kind KindInternalError{"internal_error", -32603, "Internal error."};

// Every kind, in the order of the table above.
inline constexpr Kind kKinds[] = {
    KindProtocolMismatch,
    KindNotImplemented,
    KindHandshakeRequired,
    KindShuttingDown,
    KindAlreadyInitialized,
    KindCanceled,
    KindSessionNotFound,
    KindNoAudio,
    KindSessionUnreadable,
    KindTranscriptSaveError,
    KindEngineCrashed,
    KindJobNotFailed,
    KindForbiddenRecordingsDir,
    KindInvalidValue,
    KindConfigWriteFailed,
    KindStartupCheckFailed,
    KindModelMissing,
    KindDownloadDamaged,
    KindDiskFull,
    KindNetworkError,
    KindDownloadUnavailable,
    KindScreenPermissionRequired,
    KindNoDisplay,
    KindAlreadyRecording,
    KindDiskLow,
    KindMicrophonePermissionRequired,
    KindParseError,
    KindInvalidRequest,
    KindLineTooLong,
    KindMethodNotFound,
    KindInvalidParams,
    KindInternalError,
};

}  // namespace quillon::protocol
