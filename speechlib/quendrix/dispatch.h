#pragma once
// The outside neural-engine dispatch library, as our call sites use it. The library is not ours;
// these are the entry points it must export and what we pass them. Element buffers are IEEE
// half-precision values in the machine's byte order.
#include <stddef.h>
#include <stdint.h>

namespace quillon::quendrix::dispatch {

inline constexpr const char* kCompile = "ane_e5rt_program_compile";
inline constexpr const char* kSetInput = "ane_e5rt_program_set_input_fp16";
inline constexpr const char* kGetOutput = "ane_e5rt_program_get_output_fp16";
inline constexpr const char* kExecute = "ane_e5rt_program_execute";
inline constexpr const char* kRelease = "ane_e5rt_program_release";

// The compute-unit selector passed to compile; its meaning is the dispatch library's.
inline constexpr int kComputeUnits = 4;

// Compiles the program at model_path (cache_path is the library's to use) for the named inputs and
// outputs of the given sizes in bytes; null on failure.
using CompileFn = void* (*)(const char* model_path, const char* cache_path, int compute_units,
                            const char* const* input_names, const size_t* input_bytes, int n_inputs,
                            const char* const* output_names, const size_t* output_bytes, int n_outputs);
using SetInputFn = int (*)(void* program, const char* name, const uint16_t* values, size_t count);
using GetOutputFn = int (*)(void* program, const char* name, uint16_t* values, size_t count);
using ExecuteFn = int (*)(void* program);
using ReleaseFn = void (*)(void* program);

}  // namespace quillon::quendrix::dispatch
