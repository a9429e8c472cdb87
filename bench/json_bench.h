#pragma once

namespace quillon::bench {

// Parse and serialize throughput of common/json against nlohmann-json on the same documents: a
// protocol notification line, a ~100 KB transcript-like state file and a 1 MiB document.
void RunJsonBench();

}  // namespace quillon::bench
