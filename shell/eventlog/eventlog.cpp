/*
 * Builds the shell's event log and opens each child's stderr log. create returns a logger that
 * starts with a discarding writer and then aims it at shell.log. open_helper_log creates the
 * folder, opens the file and records its current size against kHelperLogCap.
 */
#include "shell/eventlog/eventlog.h"

#include <unistd.h>

namespace quillon::eventlog {

std::shared_ptr<EventLog> create(const std::string& logs_folder) {
  // Until the file is set up, and for ever when it cannot be, lines go nowhere.
  auto log = logx::New("shell", logx::WithWriter([](std::string_view) {}), logx::WithMinimalEscaping(),
                       logx::WithEventNameLimit(0), logx::WithStrictRotation());
  (void)log->SetFile(logs_folder, "shell.log", logx::kDefaultFileLimit);
  return log;
}

// Closes the descriptor only when one was opened; fd stays -1 otherwise.
HelperLog::~HelperLog() {
  if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<HelperLog>> open_helper_log(const std::string& folder, std::string_view name) {
  if (auto st = logx::MakeFolders(folder); !st) return Fail(st.error());
  auto log = std::make_shared<HelperLog>();
  std::int64_t size = 0;
  if (auto st = logx::OpenLogFile(folder + "/" + std::string(name), log->fd, size); !st)
    return Fail(st.error());
  // cap is set only once the open succeeds, and size starts from the file's existing length, so a
  // reopened log keeps counting toward the same cap.
  log->cap = kHelperLogCap;
  log->size = static_cast<std::uint64_t>(size);
  return log;
}

}  // namespace quillon::eventlog
