/*
 * Loads a shared library on first use under call_once, keeping either the handle or an error text
 * so every later call repeats the first answer. Binder resolves names against a handle the caller
 * supplies.
 */
#include "common/dl/dl.h"

#include <dlfcn.h>

namespace quillon::dl {

Status Library::Open() {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      // dlerror can return null, so a fixed reason stands in.
      error_ = "cannot open " + soname_ + ": " + (why ? why : "unknown reason");
    }
  });
  if (handle_ == nullptr) return Fail(error_);
  return {};
}

void* Library::Symbol(const char* name) {
  if (!Open()) return nullptr;
  return ::dlsym(handle_, name);
}

void* Binder::Lookup(const char* name) const { return ::dlsym(handle_, name); }

Status Binder::Check() const {
  if (missing_.empty()) return {};
  return Fail(what_ + " lacks " + missing_);
}

}  // namespace quillon::dl
