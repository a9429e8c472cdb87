#pragma once
// The open, running, closing and closed states both recognisers go through. One operation runs at
// a time; Close may come from another thread while one runs: it cancels the operation instead of
// waiting for it to end by itself, then frees the recogniser's native state once.
#include <mutex>
#include <string>
#include <utility>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/asr/asr.h"

namespace quillon::asr {

class lifecycle {
 public:
  // Runs fn(operation context) under the operation lock: fails with kind "closed" once closed or
  // closing, lets close cancel it, and turns its cancellation by close into kind "closed" with
  // closedMsg. A fault thrown by fn becomes kind "internal".
  template <class F>
  auto run(const Context& ctx, const std::string& closedMsg, F&& fn) -> decltype(fn(ctx)) {
    return recoverInto([&]() -> decltype(fn(ctx)) {
      std::lock_guard lock(mu_);
      auto [opCtx, cancel] = Context::WithCancel(ctx);
      {
        std::lock_guard state(stateMu_);
        if (closed_ || closing_) {
          cancel();
          return Fail(MakeError(KindClosed));
        }
        cancel_ = cancel;
      }
      // Ends the operation however fn leaves, a thrown fault included; tells whether close came.
      struct finisher {
        lifecycle* lc;
        CancelFunc cancel;
        bool done = false;
        bool finish() {
          done = true;
          cancel();
          std::lock_guard state(lc->stateMu_);
          lc->cancel_ = nullptr;
          return lc->closing_;
        }
        ~finisher() {
          if (!done) finish();
        }
      } fin{this, cancel};

      auto r = fn(opCtx);
      const bool closing = fin.finish();
      if (!r && closing) {
        if (const Error* e = As<Error>(r.error()); e != nullptr && e->Kind == KindCanceled) {
          return Fail(MakeError(KindClosed, closedMsg));
        }
      }
      return r;
    });
  }

  // Marks the recogniser closing, cancels a running operation and waits for it; the first call
  // then runs release (which frees the native state). Later calls do nothing.
  template <class F>
  void close(F&& release) {
    {
      std::lock_guard state(stateMu_);
      closing_ = true;
      if (cancel_) cancel_();
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::forward<F>(release)();
  }

 private:
  std::mutex mu_;  // held for a whole operation and by the end of close
  bool closed_ = false;
  std::mutex stateMu_;  // taken briefly, without mu_, for closing_ and cancel_
  bool closing_ = false;
  CancelFunc cancel_;
};

}  // namespace quillon::asr
