#pragma once
// The whisper recogniser: finds the speech of a track, packs its pieces into windows of at most
// GroupSeconds, makes one whisper call per window and maps the results back to track time. It
// chooses the language itself, per track and per session, leaning towards the spoken recording
// languages (config::kLanguages) when whisper is unsure.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error/error.h"
#include "engine/asr/asr.h"

namespace quillon::asr {

inline constexpr std::string_view WhisperModelLabel = "whisper-large-v3-turbo-q5_0";

// Checks the model files, creates the detector and loads the whisper model of cfg.ModelsDir.
// whisperBytes is the size the whisper model file must have (tests give a generated model's).
quillon::Result<std::unique_ptr<Recognizer>> loadWhisper(const Config& cfg,
                                                         int64_t whisperBytes = WhisperModelBytes);

}  // namespace quillon::asr
