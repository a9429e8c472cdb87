#pragma once
// A Secret Service of the test's own: a session bus on a socket in a temporary folder (without
// service activation, so nothing starts on its own), or a test's session bus that already runs,
// and, on demand, a gnome-keyring-daemon on it whose login keyring is unlocked with a test
// password. The user's keyring and bus are never used.
#include <memory>
#include <string>
#include <vector>

#include "common/process/process.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::testing {

class PrivateKeyring {
 public:
  PrivateKeyring();
  // The keyring on a bus of the test's own that already runs (`address`, as a client names it).
  explicit PrivateKeyring(std::string address);
  ~PrivateKeyring();
  bool bus_up() const;
  // Points this process's session bus at the private one; call before its first libsecret call,
  // which keeps its bus for good.
  void use_in_this_process() const;
  bool start_keyring();
  // What a program needs in its environment to use the private bus and keyring.
  std::vector<std::string> env() const;

 private:
  fixtures::TempDir dir_;
  std::string address_;
  bool own_bus_ = false;
  std::unique_ptr<process::Process> bus_, keyring_;
};

}  // namespace quillon::testing
