// What every test of the real shell on a desktop starts from: a desktop session of the test's own
// (session.h) in a folder of its own, the shell started there with its standard error kept, and the
// shell stopped at the end. A failing test shows what the shell wrote there, then its own logs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/io/io.h"
#include "common/process/process.h"
#include "tests/desktop/session.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::testing {

class ShellDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = DesktopSession::Start(root() + "/session");
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
  }

  void TearDown() override {
    if (shell_) {
      (void)shell_->Signal(SIGTERM);
      shell_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      shell_.reset();
    }
    if (HasFailure()) {
      std::cerr << "shell stderr:\n" << read_text(root() + "/shell.stderr").substr(0, 6000);
      print_logs();
    }
  }
  // What else a failing test shows, after the shell's standard error.
  virtual void print_logs() const {}

  std::string root() const { return dir_.path(); }
  // The session's variables and the system's programs: what the shell and the stand-ins see.
  std::vector<std::string> env() const {
    auto env = session_->env();
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }

  // Starts `c` as the test's shell, its standard error going to root()/shell.stderr.
  void launch_shell(process::Command c) {
    err_ = io::Fd(::open((root() + "/shell.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    c.Stderr = process::Io::From(err_.Get());
    auto p = process::Start(c);
    ASSERT_TRUE(p) << p.error().Text();
    shell_ = std::move(*p);
  }

  // The test's hand on the X server (desktop-pointer).
  Result<process::RunResult> pointer(const std::vector<std::string>& args) const {
    process::Command c;
    c.Program = test_bin("desktop-pointer");
    c.Args = args;
    c.Env = env();
    return process::Run(Context::Background(), c, {});
  }

  // The built web-view module and icons where the program looks for them in an install, beside
  // root()/bin.
  void link_built_parts() const {
    namespace fs = std::filesystem;
    const fs::path build = fs::path(built_bin("")).parent_path().parent_path();
    fs::create_directories(root() + "/lib");
    fs::create_directory_symlink(build / "lib" / "quillon", root() + "/lib/quillon");
    fs::create_directories(root() + "/share");
    fs::create_directory_symlink(build / "share" / "icons", root() + "/share/icons");
  }

  // The user's default application `id` for `types`, in root()/share and root()/config: a script
  // that notes each file or address it is asked to open in root()/opened.txt (`arg`: "%f" for a
  // file, "%u" for an address).
  void place_default_app(const std::string& id, const std::string& name, const std::string& arg,
                         const std::vector<std::string>& types) const {
    namespace fs = std::filesystem;
    fs::create_directories(root() + "/config");
    fs::create_directories(root() + "/share/applications");
    std::ofstream(root() + "/opened.sh")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << root() << "/opened.txt'\n";
    fs::permissions(root() + "/opened.sh", fs::perms::owner_all);
    std::string mime_types, defaults;
    for (const std::string& t : types) {
      mime_types += t + ";";
      defaults += t + "=" + id + ".desktop\n";
    }
    std::ofstream(root() + "/share/applications/" + id + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << root() << "/opened.sh " << arg
        << "\nMimeType=" << mime_types << "\nNoDisplay=true\n";
    std::ofstream(root() + "/config/mimeapps.list") << "[Default Applications]\n" << defaults;
  }

  fixtures::TempDir dir_;
  std::unique_ptr<DesktopSession> session_;
  io::Fd err_;
  std::unique_ptr<process::Process> shell_;
};

}  // namespace quillon::testing
