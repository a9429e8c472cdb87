#pragma once
// For the code that links libpulse itself: common/ does not, so this stays in a header.
#include <pulse/context.h>

namespace quillon::soundserver {

// Lets go of a connection to the sound server, with the lock of its main loop held: its callbacks
// first, so that none of them runs again for an owner that has let it go.
inline void DropContext(pa_context*& ctx) {
  if (ctx == nullptr) return;
  pa_context_set_state_callback(ctx, nullptr, nullptr);
  pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  ctx = nullptr;
}

}  // namespace quillon::soundserver
