/*
 * Shared pieces of the recognisers. These cover progress reporting, building typed asr errors,
 * checking the model files before loading, rejecting non-finite samples, turning runs of tokens
 * into segments and words, and converting an escaped exception into an internal error. CheckModels
 * walks the paths from ModelFiles in order, and the whisper file also gets checkGGML's exact-size
 * and magic check. Segment::Words splits tokens at a leading space and builds each word with
 * makeWord, which ignores trailing punctuation when it sets the word's end.
 */
#include "engine/asr/asr.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/io/io.h"
#include "common/text/utf8.h"

namespace quillon::asr {

void reporter::report(int64_t done, int segments) {
  if (!fn) return;
  // An empty track reports as complete. The clamp and the check against `last` keep reports
  // between 0 and 1 and never decreasing, and since `last` starts at -1 the first report always
  // passes. For example, with total 32000 and done 16000 the fraction is 0.5, which is 1.0 second
  // at 16 kHz.
  double f = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  f = std::clamp(f, 0.0, 1.0);
  if (f < last) f = last;
  last = f;
  fn(Progress{f, f * static_cast<double>(total) / 16000.0, segments});
}

quillon::Error MakeError(std::string_view kind, std::string msg, std::string path,
                         std::optional<quillon::Error> cause) {
  const Error detail(kind, std::move(msg), std::move(path));
  // With a cause, the cause becomes the error's cause, so callers can look through it to the
  // underlying error.
  return cause ? detail.AsError(std::move(*cause)) : detail.AsError();
}

quillon::Error canceledError(const Context& ctx) {
  // Falls back to ErrCanceled when the context reports no error of its own.
  return MakeError(KindCanceled, {}, {}, ctx.Err().value_or(ErrCanceled));
}

std::vector<std::string> ModelFiles(std::string_view engine, std::string_view modelsDir) {
  namespace fs = std::filesystem;
  const fs::path dir(modelsDir);
  // The VAD model always comes first. Parakeet adds four files in its own subfolder; any other
  // engine, including an empty one, adds the single whisper file.
  std::vector<std::string> out{(dir / VADModelFile).string()};
  if (engine == EngineParakeet) {
    const fs::path sub = dir / ParakeetModelDir;
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      out.push_back((sub / f).string());
    }
  } else {
    out.push_back((dir / WhisperModelFile).string());
  }
  return out;
}

Status checkGGML(const std::string& path, int64_t whisperBytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(MakeError(KindModelMissing, {}, path, quillon::Error::FromErrno(errno, "lstat")));
  }
  // The size must match exactly, so a partial download or a different model of similar size is
  // rejected before the file is opened.
  if (static_cast<int64_t>(st.st_size) != whisperBytes) {
    return Fail(MakeError(KindModelMissing,
                          fmt::format("size {} bytes, expected {} (damaged or not the pinned model)",
                                      static_cast<int64_t>(st.st_size), whisperBytes),
                          path));
  }
  // O_NOFOLLOW makes the open fail if the path has become a link since the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(MakeError(KindModelMissing, {}, path, quillon::Error::FromErrno(errno, "open")));
  }
  char magic[4];
  const auto got = io::ReadFull(fd, magic, sizeof magic);
  ::close(fd);
  // A short read, a failed read or a different four-byte magic all count as "not a ggml model
  // file".
  if (!got || *got != sizeof magic || std::memcmp(magic, "lmgg", 4) != 0) {
    return Fail(MakeError(KindModelMissing, "not a ggml model file", path));
  }
  return {};
}

Status CheckModels(std::string_view engine, std::string_view modelsDir, int64_t whisperBytes) {
  if (modelsDir.empty()) return Fail(MakeError(KindModelMissing, "no models folder given"));
  // Stops at the first bad file, so the error names only that file.
  for (const std::string& path : ModelFiles(engine, modelsDir)) {
    // Installed models are plain files written by the model manager; a link is not followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return Fail(MakeError(KindModelMissing, {}, path, quillon::Error::FromErrno(errno, "lstat")));
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      return Fail(MakeError(KindModelMissing, "not a regular non-empty file", path));
    }
    // Selected by file name, so this check applies only to the whisper file.
    if (std::filesystem::path(path).filename() == WhisperModelFile) {
      if (auto s = checkGGML(path, whisperBytes); !s) return s;
    }
  }
  return {};
}

Status checkFinite(std::span<const float> samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i])) {
      // Reports the index of the first sample that is NaN or infinite and stops there.
      return Fail(MakeError(KindInput, fmt::format("sample {} is not a finite number", i)));
    }
  }
  return {};
}

std::optional<Segment> segmentOf(std::span<const Token> tokens) {
  std::string joined;
  for (const Token& t : tokens) joined += t.Text;
  const std::string_view trimmed = text::TrimSpace(joined);
  // An empty span also ends here, before front() is used.
  if (trimmed.empty()) return std::nullopt;
  Segment seg;
  seg.Text = std::string(trimmed);
  seg.Start = tokens.front().Start;
  seg.End = tokens.front().Start + tokens.front().Duration;
  // Start is the first token's start, while End is the latest end among all the tokens, not
  // necessarily the last token's.
  for (const Token& t : tokens) seg.End = std::max(seg.End, t.Start + t.Duration);
  seg.Tokens.assign(tokens.begin(), tokens.end());
  return seg;
}

namespace {

// A token made only of punctuation and symbols (white space aside) does not extend a word's end:
// whisper gives trailing commas and full stops times that reach into the following pause.
bool isPunct(std::string_view s) {
  // True only if there is at least one punctuation or symbol rune and no other rune apart from
  // white space; a token of only spaces gives false.
  bool any = false;
  for (size_t p = 0; p < s.size();) {
    const text::Rune r = text::DecodeRune(s, p);
    p += r.len;
    if (text::IsPunctOrSymbol(r.cp)) {
      any = true;
    } else if (!text::IsSpace(r.cp)) {
      return false;
    }
  }
  return any;
}

Word makeWord(std::span<const Token> toks) {
  Word w;
  for (const Token& t : toks) w.Word += t.Text;
  w.Start = toks.front().Start;
  const Token* last = &toks.back();
  // End comes from the last token that is not punctuation. If every token is punctuation, the last
  // token is used. For example, [" Hello", ","] ends where " Hello" ends.
  for (auto it = toks.rbegin(); it != toks.rend(); ++it) {
    if (!isPunct(it->Text)) {
      last = &*it;
      break;
    }
  }
  w.End = last->Start + last->Duration;
  double sum = 0;
  for (const Token& t : toks) {
    // One token without a log-probability leaves the whole word without a probability.
    if (!t.LogProb) return w;
    sum += std::exp(*t.LogProb);
  }
  // The mean of the tokens' probabilities, exp(LogProb), not the exponent of their summed
  // log-probabilities.
  w.Probability = sum / static_cast<double>(toks.size());
  return w;
}

}  // namespace

std::vector<Word> Segment::Words() const {
  std::vector<Word> out;
  size_t begin = 0;
  // The index runs one past the end so that the final word is flushed. The first token never
  // starts a split of its own, and no tokens give no words. For example, [" I", " went", "."]
  // gives " I" and " went.".
  for (size_t i = 1; i <= Tokens.size(); ++i) {
    if (i == Tokens.size() || Tokens[i].Text.starts_with(' ')) {
      out.push_back(makeWord(std::span(Tokens).subspan(begin, i - begin)));
      begin = i;
    }
  }
  return out;
}

quillon::Error faultError() {
  // Only the exception's type name is kept, not its message.
  return MakeError(KindInternal, "unexpected fault of type " + CurrentExceptionType());
}

}  // namespace quillon::asr
