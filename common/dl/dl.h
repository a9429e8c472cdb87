#pragma once
// A system library opened on first use instead of linked, for the libraries that only some work
// of a program needs (downloads, archives, digests): a program that never does that work neither
// maps them nor pays for their loading at start, and one whose library is missing fails that
// work with an error naming the library instead of not starting at all.
//
// The program defines each function it calls with the library header's own prototype (the
// compiler checks it) as a call through QUILLON_DL_FORWARD, and is not linked with the library.
// Such a program must not export those names (no -rdynamic), so that the library's own code
// keeps calling itself.
#include <mutex>
#include <string>

#include "common/error/error.h"

namespace quillon::dl {

class Library {
 public:
  explicit Library(std::string soname) : soname_(std::move(soname)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library once per process (it stays open for the life of the process); the error
  // names the library and says why it could not be opened.
  Status Open();
  // The named function of the opened library; null when the library or the name is missing.
  void* Symbol(const char* name);

 private:
  std::string soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace quillon::dl

// Defines `name` as a call into the library returned by `lib()`; a function whose library or
// symbol is missing returns `fail` (leave it empty for a function returning void).
#define QUILLON_DL_FORWARD(lib, fail, ret, name, params, args)                       \
  ret(name) params {                                                                 \
    static const auto fn = reinterpret_cast<decltype(&::name)>(lib().Symbol(#name)); \
    if (fn == nullptr) return fail;                                                  \
    return fn args;                                                                  \
  }
