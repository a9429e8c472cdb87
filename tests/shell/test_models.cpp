#include "tests/shell/test_models.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/json/json.h"
#include "core/store/files.h"
#include "core/store/fs.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// One file of a model as the engine's pinned list names it, and where the test takes it from.
struct ModelFile {
  std::string path;    // in the models folder
  std::string source;  // a generated model, or empty for a small stand-in file
};

struct ModelSpec {
  std::string name, kind, url;
  std::vector<ModelFile> files;
};

// Every model the engine needs, in its file order. The whisper file and the files the recogniser
// never opens are stand-ins: this build transcribes with the Parakeet test model.
std::vector<ModelSpec> model_specs() {
  const std::string onnx = QUILLON_ONNX_TEST_MODELS;
  const std::string parakeet = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
  const std::string seg = "sherpa-onnx-pyannote-segmentation-3-0";
  return {
      {"silero-vad",
       "file",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
       {{"silero_vad.onnx", QUILLON_SILERO_VAD_MODEL}}},
      {"pyannote-seg-3-0",
       "tar.bz2",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/" + seg +
           ".tar.bz2",
       {{seg + "/model.onnx", onnx + "/segmentation.onnx"},
        {seg + "/model.int8.onnx", ""},
        {seg + "/LICENSE", ""}}},
      {"campplus",
       "file",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
       "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
       {{"3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", onnx + "/embedding.onnx"}}},
      {"whisper-large-v3-turbo-q5_0",
       "file",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
       {{"ggml-large-v3-turbo-q5_0.bin", ""}}},
      {"parakeet-v3-int8",
       "tar.bz2",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/" + parakeet + ".tar.bz2",
       {{parakeet + "/encoder.int8.onnx", onnx + "/" + parakeet + "/encoder.int8.onnx"},
        {parakeet + "/decoder.int8.onnx", onnx + "/" + parakeet + "/decoder.int8.onnx"},
        {parakeet + "/joiner.int8.onnx", onnx + "/" + parakeet + "/joiner.int8.onnx"},
        {parakeet + "/tokens.txt", onnx + "/" + parakeet + "/tokens.txt"}}},
  };
}

}  // namespace

std::string install_models(const std::string& models) {
  store::OSFS osfs;
  Value entries = Value::Array();
  for (const ModelSpec& m : model_specs()) {
    Value files = Value::Array();
    std::string first_digest;
    std::int64_t first_size = 0;
    for (const ModelFile& f : m.files) {
      const std::string to = models + "/" + f.path;
      fs::create_directories(fs::path(to).parent_path());
      if (f.source.empty()) {
        std::ofstream(to) << "stand-in for " << f.path << "\n";
      } else {
        fs::copy_file(f.source, to);
      }
      const std::string digest = *store::HashFile(osfs, to, nullptr);
      const auto size = static_cast<std::int64_t>(fs::file_size(to));
      if (first_digest.empty()) first_digest = digest, first_size = size;
      files.MutableItems().push_back(Value::Object(
          {{"path", Value::String(f.path)}, {"sha256", Value::String(digest)}, {"size", Value::Int(size)}}));
    }
    // A file model's download is its file; an archive's digest is never checked once installed.
    entries.MutableItems().push_back(Value::Object({{"name", Value::String(m.name)},
                                                    {"version", Value::String("2")},
                                                    {"kind", Value::String(m.kind)},
                                                    {"urls", Value::Array({Value::String(m.url)})},
                                                    {"sha256", Value::String(first_digest)},
                                                    {"size", Value::Int(first_size)},
                                                    {"files", std::move(files)}}));
  }
  return Value::Object({{"schema", Value::Int(1)}, {"serial", Value::Int(3)}, {"models", std::move(entries)}})
      .Encode();
}

}  // namespace quillon::testing
