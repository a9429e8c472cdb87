#pragma once
// The GPU back-end's side of the tuning table and the fusion registry: the device with its GPU
// family, token and fusion settings (read from the environment when the device is created), the
// encoding loop that asks the registry for fused groups, the graph-optimisation entry that reports
// allocation dependencies, and the procedure lookup that outside measuring tools use.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "speechlib/metal_fusion/fusion.h"
#include "speechlib/platform/metal_device.h"

namespace quillon::ggml_metal {

enum class LogLevel { kDebug, kInfo };
using Log = std::function<void(LogLevel, std::string_view message)>;
// Value of an environment variable, or null when it is unset.
using Getenv = std::function<const char*(const char* name)>;

struct Device {
  std::string name;
  int family = 0;     // highest Apple GPU family, 0 for none
  std::string token;  // "GGML_METAL_DEVICE_..."
  ggml_metal_fusion::ggml_metal_fusion_info* fusion = nullptr;
  Log log;
};

struct DeviceFree {
  void operator()(Device* d) const;
};
using DevicePtr = std::unique_ptr<Device, DeviceFree>;

// GGML_METAL_FUSION_DISABLE present switches fusion off; GGML_METAL_FUSION_DEBUG is an integer
// level (absent: 0), above 0 counting fusions and logging them when the device is freed. The
// device becomes the one the argument-less procedures answer for.
DevicePtr DeviceInit(const speechlib::platform::MetalDevice& hw, const Getenv& getenv, Log log);

// One GPU operation of an encoded graph: a fused group (pattern set) or a single node.
struct Encoded {
  const ggml_metal_fusion::ggml_metal_fusion_pattern* pattern = nullptr;
  std::vector<int> nodes;  // graph node indices
};
std::vector<Encoded> EncodeGraph(Device& device, const ggml_metal_fusion::Graph& g);

// Extra command buffers encoded in parallel: none while fusions are counted, so that the
// counters change on one thread only.
int ParallelCommandBuffers(const Device& device, int requested);

// The allocator's parameters given to the graph-optimisation entry.
struct AllocParams {
  void* user_data = nullptr;
  ggml_metal_fusion::ggml_metal_add_alloc_dep add_alloc_dep = nullptr;
};
Status GraphOptimize(Device& device, const ggml_metal_fusion::Graph& g, const AllocParams* params);

// The back-end registry's procedures by name; null for any other name.
void* GetProcAddress(std::string_view name);

}  // namespace quillon::ggml_metal
