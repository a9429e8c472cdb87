/*
 * Errors are handles to an immutable Node shared through shared_ptr, so copies are cheap and
 * SameAs is pointer equality of nodes. Each Node holds the full text, an optional std::any detail,
 * a type name and an optional copy of its cause, forming a singly linked chain. Is, IsDiskFull and
 * As walk that chain through Cause until it returns null.
 */
#include "common/error/error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <typeinfo>

namespace quillon {

struct Error::Node {
  std::string text;
  std::any detail;
  std::string_view type;
  std::optional<Error> cause;
};

Error::Error() : Error(std::string()) {}

Error::Error(std::string text) : Error(std::move(text), std::any(), "error", nullptr) {}

// Plain causes get the type name "wrap", the same one Wrap produces.
Error::Error(std::string text, Error cause) : Error(std::move(text), std::any(), "wrap", &cause) {}

Error::Error(std::string text, std::any detail, std::string_view type, const Error* cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(detail), type,
                                              cause ? std::optional<Error>(*cause) : std::nullopt})) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

Error Error::FromErrno(int code, std::string_view op) {
  char buf[256];
  // This is the strerror_r that returns a char*, which may point into buf or at a static string,
  // so the returned pointer is used rather than buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text(op);
  text += ": ";
  text += msg;
  return With(Errno{code}, std::move(text));
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

std::string_view Error::TypeName() const { return node_->type; }

const std::any& Error::Detail() const { return node_->detail; }

bool Is(const Error& err, const Error& target) {
  // Identity, not text: an equal-looking error made elsewhere never matches.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// For ("pkg", "io", "read", "/a") the text is "pkg: io: read (/a)"; an empty prefix, message or
// path drops its piece along with its separator.
std::string PackageErrorText(std::string_view prefix, std::string_view kind, std::string_view message,
                             std::string_view path) {
  std::string text;
  if (!prefix.empty()) {
    text += prefix;
    text += ": ";
  }
  text += kind;
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  if (!path.empty()) {
    text += " (";
    text += path;
    text += ")";
  }
  return text;
}

bool IsDiskFull(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // any_cast on a pointer yields null when the detail is empty or another type, so links without
    // an Errno are skipped and the walk continues.
    if (const auto* n = std::any_cast<Errno>(&e->Detail());
        n != nullptr && (n->code == ENOSPC || n->code == EDQUOT))
      return true;
  }
  return false;
}

std::string CurrentExceptionType() {
  const std::type_info* ti = abi::__cxa_current_exception_type();
  if (ti == nullptr) return "unknown";
  int status = 0;
  char* dem = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails; std::free accepts the null it then gets.
  std::string name = (status == 0 && dem != nullptr) ? dem : ti->name();
  std::free(dem);
  return name;
}

}  // namespace quillon
