/*
 * Builds the typed failures of a fetch, names them for logs, turns them into errors, and maps any
 * updater error to the name of its kind. Each factory sets the kind and the one field that kind
 * uses. AsError stores the value as the error's typed detail, so fetch_error_of can find it again
 * with As. error_name relies on that for a Fetch failure, whose cause carries the FetchError.
 */
#include "shell/update/update.h"

namespace quillon::update {

FetchError FetchError::refused(Refusal r) {
  FetchError e(FetchKind::Refused);
  e.refusal = r;
  return e;
}

FetchError FetchError::http_status(std::uint16_t code) {
  FetchError e(FetchKind::Status);
  e.status = code;
  return e;
}

FetchError FetchError::redirect(std::string why) {
  FetchError e(FetchKind::Redirect);
  e.message = std::move(why);
  return e;
}

std::string_view FetchError::name() const {
  switch (kind) {
    case FetchKind::Refused:
      switch (refusal) {
        case Refusal::Scheme:
          return "refused_scheme";
        case Refusal::Host:
          return "refused_host";
        case Refusal::Port:
          return "refused_port";
        case Refusal::Credentials:
          return "refused_credentials";
      }
      // A refusal value outside the four named ones is reported as a scheme refusal.
      return "refused_scheme";
    case FetchKind::Status:
      return "status";
    case FetchKind::TooLarge:
      return "too_large";
    case FetchKind::Timeout:
      return "timeout";
    case FetchKind::Connect:
      return "connect";
    case FetchKind::Redirect:
      return "redirect";
    case FetchKind::Network:
      return "network";
  }
  // A kind that no case matches is named as a network failure.
  return "network";
}

quillon::Error FetchError::AsError() const {
  std::string text = "fetch: " + std::string(name());
  // The text reads, for example, "fetch: status 404" for a Status failure, or "fetch: redirect:
  // too many redirects" for a Redirect that has a message.
  if (kind == FetchKind::Status) text += " " + std::to_string(status);
  if (kind == FetchKind::Redirect && !message.empty()) text += ": " + message;
  return quillon::Error::With(*this, std::move(text));
}

FetchError fetch_error_of(const quillon::Error& error) {
  if (const FetchError* e = As<FetchError>(error)) return *e;
  // An error whose chain holds no FetchError is read as a plain network failure.
  return FetchError(FetchKind::Network);
}

std::string_view error_name(const quillon::Error& error) {
  const UpdateError* e = As<UpdateError>(error);
  // Errors the updater did not make, and kinds that no name below matches, are reported as
  // "manifest".
  if (e == nullptr) return KindManifest;
  // A Fetch failure reports the fetch's own name, such as "timeout" or "refused_host", not
  // "fetch".
  if (e->Kind == KindFetch) return fetch_error_of(error).name();
  for (std::string_view kind : {KindNoFeed, KindSignature, KindInstall, KindGone, KindSharedFolder}) {
    if (e->Kind == kind) return kind;
  }
  return KindManifest;
}

}  // namespace quillon::update
