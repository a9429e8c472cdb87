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
#include <utility>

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

// Fills a table of function pointers from an opened library (a dlopen handle), for the libraries
// that a program binds by name so that tests can hand it a fake in their place. Binding stops at
// the first name the library lacks, and Check names it: "<what> lacks <name>".
//
//   dl::Binder b(handle, "whispercpp: the whisper library");
//   b.Bind(api.whisper_full, "whisper_full").Bind(api.whisper_free, "whisper_free");
//   if (auto st = b.Check(); !st) ...
class Binder {
 public:
  Binder(void* handle, std::string what) : handle_(handle), what_(std::move(what)) {}

  // Sets `fn` to the library's `name`; leaves it as it is once a name is missing.
  template <class F>
  Binder& Bind(F& fn, const char* name) {
    if (!missing_.empty()) return *this;
    void* sym = Lookup(name);
    if (sym == nullptr) {
      missing_ = name;
    } else {
      fn = reinterpret_cast<F>(sym);
    }
    return *this;
  }
  // The first missing name, empty when every name was found.
  const std::string& Missing() const { return missing_; }
  Status Check() const;

 private:
  void* Lookup(const char* name) const;

  void* handle_;
  std::string what_;
  std::string missing_;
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
