// A stand-in for the neural-engine dispatch library, built by the tests. It keeps a journal of
// every call, and its "program" answers with the mel input repeated, so that a test can follow
// values through both half-precision conversions. Built three ways: complete,
// FAKE_DISPATCH_NO_RELEASE (one entry point missing) and FAKE_DISPATCH_UNRESOLVED (a reference
// the loader cannot resolve).
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "speechlib/quendrix/dispatch.h"

namespace {

std::string g_journal;

struct Program {
  std::string mel;  // the first input's name
  std::string out;
  std::map<std::string, std::vector<uint16_t>> inputs;
  std::vector<uint16_t> output;
  size_t output_count = 0;
};

std::string Hex(const uint16_t* v, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && i < 4; ++i) s += fmt::format("{}{:04x}", i ? "," : "", v[i]);
  return s;
}

}  // namespace

#ifdef FAKE_DISPATCH_UNRESOLVED
extern "C" void fake_dispatch_nowhere();
#endif

extern "C" {

__attribute__((visibility("default"))) const char* fake_dispatch_journal() { return g_journal.c_str(); }
__attribute__((visibility("default"))) void fake_dispatch_reset() { g_journal.clear(); }

// A model.mil whose text is "fail" does not compile.
__attribute__((visibility("default"))) void* ane_e5rt_program_compile(
    const char* model_path, const char* cache_path, int compute_units, const char* const* input_names,
    const size_t* input_bytes, int n_inputs, const char* const* output_names, const size_t* output_bytes,
    int n_outputs) {
#ifdef FAKE_DISPATCH_UNRESOLVED
  fake_dispatch_nowhere();
#endif
  g_journal += fmt::format("compile {} {} {}", model_path, cache_path, compute_units);
  for (int i = 0; i < n_inputs; ++i) g_journal += fmt::format(" in:{}:{}", input_names[i], input_bytes[i]);
  for (int i = 0; i < n_outputs; ++i)
    g_journal += fmt::format(" out:{}:{}", output_names[i], output_bytes[i]);
  g_journal += "\n";
  std::ifstream f(model_path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.is_open() || text == "fail" || n_inputs != 2 || n_outputs != 1) return nullptr;
  auto* p = new Program;
  p->mel = input_names[0];
  p->out = output_names[0];
  p->output_count = output_bytes[0] / 2;
  return p;
}

__attribute__((visibility("default"))) int ane_e5rt_program_set_input_fp16(void* program, const char* name,
                                                                           const uint16_t* values,
                                                                           size_t count) {
  g_journal += fmt::format("set_input {} {} [{}]\n", name, count, Hex(values, count));
  static_cast<Program*>(program)->inputs[name].assign(values, values + count);
  return 0;
}

__attribute__((visibility("default"))) int ane_e5rt_program_execute(void* program) {
  g_journal += "execute\n";
  auto* p = static_cast<Program*>(program);
  const std::vector<uint16_t>& mel = p->inputs[p->mel];
  p->output.assign(p->output_count, 0);
  for (size_t i = 0; i < p->output_count && !mel.empty(); ++i) p->output[i] = mel[i % mel.size()];
  return 0;
}

__attribute__((visibility("default"))) int ane_e5rt_program_get_output_fp16(void* program, const char* name,
                                                                            uint16_t* values, size_t count) {
  g_journal += fmt::format("get_output {} {}\n", name, count);
  const auto* p = static_cast<Program*>(program);
  for (size_t i = 0; i < count && i < p->output.size(); ++i) values[i] = p->output[i];
  return 0;
}

#ifndef FAKE_DISPATCH_NO_RELEASE
__attribute__((visibility("default"))) void ane_e5rt_program_release(void* program) {
  g_journal += "release\n";
  delete static_cast<Program*>(program);
}
#endif

}  // extern "C"
