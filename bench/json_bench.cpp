/*
 * Compares common/json with nlohmann-json on three documents: a one-line job.updated notification,
 * an indented transcript-like value and a compact one of about 1 MiB. Measure parses each text
 * once with both libraries and rebuilds our parsed value from its structure. It then times parse,
 * validate, encode of the parsed and of the rebuilt value, and indented marshalling, each against
 * the matching nlohmann call through Throughput. Each timing prints as one Row. Every timed call
 * returns a size that Throughput adds into the volatile g_sink, so the work has a visible result.
 */
#include "bench/json_bench.h"

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/json/json.h"

namespace quillon::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps results alive so that the measured work is not optimised away.
volatile std::size_t g_sink = 0;

// Runs `fn` repeatedly for at least `min_seconds` (after one warm-up call) and returns the
// throughput in MB/s for `bytes` processed per call.
double Throughput(std::size_t bytes, const std::function<std::size_t()>& fn, double min_seconds = 0.4) {
  // One warm-up call runs before the clock starts, so the first call's setup cost stays out of the
  // figure.
  g_sink = g_sink + fn();
  std::size_t iterations = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    // The clock is read once per batch of eight calls, which spreads the cost of reading it. The
    // loop runs at least one batch even when min_seconds is zero.
    for (int k = 0; k < 8; ++k) g_sink = g_sink + fn();
    iterations += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  // Bytes per call times calls, divided by seconds, in MB of 10^6 bytes. For example, 1000 bytes
  // and 800 calls in 0.4 s give 1000 * 800 / 0.4 / 1e6 = 2.0 MB/s.
  return static_cast<double>(bytes) * static_cast<double>(iterations) / elapsed / 1e6;
}

std::string JobUpdatedLine() {
  return R"({"jsonrpc":"2.0","method":"job.updated","params":{"job":{"session_id":"2024-06-11T10-15-00",)"
         R"("state":"running","attempts":1,"max_attempts":3,"progress":{"phase":"transcribing_microphone",)"
         R"("fraction":0.4375,"indeterminate":false,"detail":"Transcribing the microphone track \u003c2 of 7\u003e"},)"
         R"("last_error":null,"updated_at":"2024-06-11T10:16:02.123456+00:00"}}})";
}

// A transcript-like value: segments with words, times and speakers, about `target` bytes encoded.
json::Value Transcript(std::size_t target, std::uint32_t seed) {
  static const char* kWords[] = {"the",    "meeting", "starts",  "at",  "ten",    "o'clock", "we", "will",
                                 "review", "budget",  "<draft>", "and", "résumé", "notes",   "ok", "right"};
  // The seed fixes the generator, so the same target and seed always give the same document.
  std::mt19937 rng(seed);
  std::vector<json::Value> segments;
  std::size_t size = 0;
  double t = 0;
  // The loop stops at the first segment that brings the estimate to target or past it, so the
  // result can overshoot by up to one segment.
  while (size < target) {
    std::vector<json::Value> words;
    std::string text;
    // Each segment has between 5 and 24 words.
    int n = 5 + static_cast<int>(rng() % 20);
    double start = t;
    for (int i = 0; i < n; ++i) {
      std::string w = kWords[rng() % 16];
      // Word lengths run from 0.10 to 0.59 s. Because t only grows, start and end times rise
      // through the whole transcript.
      double d = 0.1 + (rng() % 50) / 100.0;
      words.push_back(json::Value::Object({{"word", json::Value::String(w)},
                                           {"start", json::Value::Double(t)},
                                           {"end", json::Value::Double(t + d)},
                                           {"probability", json::Value::Double((rng() % 1000) / 1000.0)}}));
      if (!text.empty()) text += ' ';
      text += w;
      t += d;
    }
    json::Value seg = json::Value::Object({{"start", json::Value::Double(start)},
                                           {"end", json::Value::Double(t)},
                                           {"speaker", json::Value::String(rng() % 2 ? "ME" : "REMOTE_01")},
                                           {"text", json::Value::String(text)},
                                           {"words", json::Value::Array(std::move(words))}});
    // The estimate adds each segment's compact encoding plus one byte for the comma between array
    // items.
    size += seg.Encode().size() + 1;
    segments.push_back(std::move(seg));
  }
  return json::Value::Object({{"schema_version", json::Value::Int(3)},
                              {"session_id", json::Value::String("2024-06-11T10-15-00")},
                              {"language", json::Value::String("en")},
                              {"segments", json::Value::Array(std::move(segments))}});
}

// The same value rebuilt from structure, so that writing it exercises the escaping writer.
json::Value Rebuild(const json::Value& v) {
  // Each branch makes a new value through the public constructors, recursing into arrays and
  // objects, so keys and their order are kept as they stand.
  switch (v.type()) {
    case json::Type::Array: {
      std::vector<json::Value> items;
      items.reserve(v.Items().size());
      for (const auto& item : v.Items()) items.push_back(Rebuild(item));
      return json::Value::Array(std::move(items));
    }
    case json::Type::Object: {
      std::vector<json::Member> members;
      members.reserve(v.Members().size());
      for (const auto& m : v.Members()) members.push_back({m.key, Rebuild(m.value)});
      return json::Value::Object(std::move(members));
    }
    case json::Type::String:
      return json::Value::String(v.Str());
    case json::Type::Number:
      // The number keeps its source text, so the rebuilt value writes the same digits the input
      // had.
      return json::Value::Number(v.NumberText());
    case json::Type::Bool:
      return json::Value::Bool(v.AsBool());
    case json::Type::Null:
      return json::Value();
  }
  // Reached only when the type matches none of the cases above; it returns a default-constructed
  // value.
  return {};
}

void Row(const std::string& doc, std::string_view what, double ours, double theirs) {
  // The ratio is ours over theirs, so above 1 means common/json is faster. For example, 200
  // against 100 MB/s prints 2.00x.
  fmt::print("{:<28} {:<26} {:>10.1f} {:>10.1f} {:>7.2f}x\n", doc, what, ours, theirs, ours / theirs);
}

void Measure(const std::string& name, const std::string& text) {
  // A document that our parser rejects is reported and skipped whole, before nlohmann parses it.
  auto parsed = json::Parse(text);
  if (!parsed) {
    fmt::print("{}: does not parse: {}\n", name, parsed.error().Text());
    return;
  }
  json::Value built = Rebuild(*parsed);
  nlohmann::json theirs = nlohmann::json::parse(text);
  std::string label = fmt::format("{} ({} B)", name, text.size());
  std::size_t n = text.size();

  // Every row divides by the input text's size n, even rows that write output of another size, so
  // all figures share one byte count.
  Row(label, "parse", Throughput(n, [&] { return json::Parse(text)->Members().size(); }),
      Throughput(n, [&] { return nlohmann::json::parse(text).size(); }));
  Row(label, "validate", Throughput(n, [&] { return std::size_t{json::Valid(text)}; }),
      Throughput(n, [&] { return std::size_t{nlohmann::json::accept(text)}; }));
  // The nlohmann compact dump is timed once and serves as the comparison for both encode rows.
  double dump = Throughput(n, [&] { return theirs.dump().size(); });
  Row(label, "encode parsed (source)", Throughput(n, [&] { return parsed->Encode().size(); }), dump);
  Row(label, "encode built (structure)", Throughput(n, [&] { return built.Encode().size(); }), dump);
  Row(label, "state file (indent 2)", Throughput(n, [&] { return json::MarshalIndent(built)->size(); }),
      Throughput(n, [&] { return theirs.dump(2).size(); }));
}

}  // namespace

// Prints the header, then measures the three documents in order. The transcript targets count
// compact bytes: 60 * 1024 = 61440 and 1 << 20 = 1048576.
void RunJsonBench() {
  fmt::print("JSON throughput in MB/s of input text (common/json vs nlohmann-json {}.{}.{})\n",
             NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
  fmt::print("{:<28} {:<26} {:>10} {:>10} {:>8}\n", "document", "operation", "ours", "nlohmann", "ratio");
  Measure("job.updated line", JobUpdatedLine());
  Measure("transcript, indented", *json::MarshalIndent(Transcript(60 * 1024, 1)));
  Measure("1 MiB, compact", Transcript(1 << 20, 2).Encode());
}

}  // namespace quillon::bench
