#pragma once
// Errors are values. An Error carries its full text, an optional cause and optionally a typed
// detail. Callers recognise a failure through the whole cause chain: sentinel errors by identity
// (Is), typed details by type (As).
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error/expected_compat.h"

namespace quillon {

class Error {
 public:
  // An error with an empty text; exists so that containers can hold errors. Prefer a real text.
  Error();
  explicit Error(std::string text);
  Error(std::string text, Error cause);

  // An error whose text is "prefix: <cause text>" and whose cause is `cause` (Go's "%s: %w").
  static Error Wrap(std::string_view prefix, Error cause);

  // An error carrying a typed detail that As<T> finds. T may declare
  // `static constexpr std::string_view kTypeName` for logs; otherwise the type name is "error".
  template <class T>
  static Error With(T detail, std::string text) {
    return Error(std::move(text), std::any(std::move(detail)), TypeNameOf<T>(), nullptr);
  }
  template <class T>
  static Error With(T detail, std::string text, Error cause) {
    return Error(std::move(text), std::any(std::move(detail)), TypeNameOf<T>(), &cause);
  }

  // "op: <strerror(code)>" with an Errno detail.
  static Error FromErrno(int code, std::string_view op);

  const std::string& Text() const;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* Cause() const;
  // A short, stable name of this error's own type, for log fields.
  std::string_view TypeName() const;
  // The typed detail of this link only (not the chain).
  const std::any& Detail() const;

  // True when both refer to the same error value (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  Error(std::string text, std::any detail, std::string_view type, const Error* cause);

  template <class T>
  static constexpr std::string_view TypeNameOf() {
    if constexpr (requires { T::kTypeName; }) {
      return T::kTypeName;
    } else {
      return "error";
    }
  }

  std::shared_ptr<const Node> node_;
};

std::string PackageErrorText(std::string_view prefix, std::string_view kind, std::string_view message,
                             std::string_view path);

// The system error number behind a failed call.
struct Errno {
  int code = 0;
  static constexpr std::string_view kTypeName = "errno";
};

// True when `target` (by identity) is `err` or any error in its cause chain.
bool Is(const Error& err, const Error& target);

// True when any system error in the chain is ENOSPC or EDQUOT: the disk (or the user's quota) is
// full. Every link is looked at, since a chain may carry several system errors.
bool IsDiskFull(const Error& err);

// The first detail of type T along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = std::any_cast<T>(&e->Detail())) return d;
  }
  return nullptr;
}

// The typed detail of a package's own failures, in one shape for every package: the kind a caller
// branches on (one of the package's named kinds), a message for people and the file concerned
// (empty when none). A cause travels as the Error's cause, so that Is and As see through it. Each
// package names its own type through a tag, so that As<pkg::Error> finds that package's detail and
// no other:
//   struct ErrorTag {
//     static constexpr std::string_view kTypeName = "asr.Error";
//     static constexpr std::string_view kPrefix = "asr";  // empty: the text begins with the kind
//   };
//   using Error = PackageError<ErrorTag>;
//   return Fail(Error{KindInput, "sample 3 is not a finite number"});
template <class Tag>
struct PackageError {
  std::string Kind;
  std::string Message;
  std::string Path;

  static constexpr std::string_view kTypeName = Tag::kTypeName;

  PackageError() = default;
  PackageError(std::string_view kind, std::string message = {}, std::string path = {})
      : Kind(kind), Message(std::move(message)), Path(std::move(path)) {}

  // "[<prefix>: ]<kind>[: <message>][ (<path>)]"
  std::string Text() const { return PackageErrorText(Tag::kPrefix, Kind, Message, Path); }
  // As an error value, found again with As<>; with a cause, its text follows after ": ".
  quillon::Error AsError() const { return quillon::Error::With(*this, Text()); }
  quillon::Error AsError(quillon::Error cause) const {
    std::string text = Text() + ": " + cause.Text();
    return quillon::Error::With(*this, std::move(text), std::move(cause));
  }
  operator quillon::Error() const { return AsError(); }  // NOLINT: a package failure is an error
  friend bool operator==(const PackageError&, const PackageError&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The demangled type name of the exception being handled ("unknown" outside a catch block), for
// errors that turn a caught fault into a value without repeating its message.
std::string CurrentExceptionType();

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace quillon
