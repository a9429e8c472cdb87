/*
 * Lays out what a desktop test needs before it starts the real shell: a private sound server
 * playing two tones, the shell's programs copied or linked under root/bin and root/capture, and a
 * data folder with models, a signed catalog and settings. Each function stops at the first failure
 * it checks and returns it as a failed result. PlaceShellPrograms takes the running sound server,
 * because the capture script carries that server's client environment, so StartMeetingSound has to
 * run first.
 */
#include "tests/desktop/shell_tree.h"

#include <filesystem>
#include <fstream>

#include "tests/desktop/session.h"
#include "tests/shell/test_models.h"

namespace quillon::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<fixtures::SoundServer>> StartMeetingSound(const std::string& dir) {
  auto sound = fixtures::SoundServer::Start(dir + "/sound");
  if (!sound) return Fail(sound.error());
  for (const auto& [file, freq, rate] :
       {std::tuple{"/system.wav", 1000.0, 48000}, {"/mic.wav", 440.0, 44100}}) {
    if (auto st = fixtures::WriteTone(dir + file, freq, rate, 120); !st) return Fail(st.error());
  }
  // The system side plays on the default sink (empty sink name), and the microphone side plays
  // into "voice".
  if (auto st = (*sound)->Play(dir + "/system.wav", ""); !st) return Fail(st.error());
  if (auto st = (*sound)->Play(dir + "/mic.wav", "voice"); !st) return Fail(st.error());
  return sound;
}

Status PlaceShellPrograms(const std::string& root, const std::string& capture_exe,
                          const std::string& brindle_lib, const fixtures::SoundServer& sound,
                          bool keep_home) {
  // Each later step runs only while ec is clear, so the first filesystem failure skips the rest
  // and is reported once, below.
  std::error_code ec;
  const std::string bin = root + "/bin";
  fs::create_directories(bin, ec);
  if (!ec) fs::create_directories(root + "/capture/lib/quillon", ec);
  if (!ec) fs::create_directories(root + "/capture/bin", ec);
  const std::string capture = root + "/capture/bin/quillon-capture";
  // The shell is copied rather than linked because it finds its icons from /proc/self/exe, which
  // names the real file. A copy at root/bin/quillon-shell therefore looks in root/share/icons.
  if (!ec) fs::copy_file(test_bin("quillon-shell-gtk"), bin + "/quillon-shell", ec);
  if (!ec) fs::create_symlink(built_bin("quillon-engine"), bin + "/quillon-engine", ec);
  if (!ec) fs::copy_file(capture_exe, capture, ec);
  if (!ec) fs::copy_file(brindle_lib, root + "/capture/lib/quillon/libbrindle_capture.so", ec);
  if (ec) return Fail(Error("placing the shell's programs in " + root + ": " + ec.message()));
  std::string env_args;
  for (const std::string& e : sound.ClientEnv()) {
    // With keep_home, the sound server's HOME= entry is dropped, so env passes the caller's HOME
    // through. Every other client variable is quoted as one word.
    if (!keep_home || !e.starts_with("HOME=")) env_args += " '" + e + "'";
  }
  env_args += " 'DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-bus'";
  // The script runs the real capture program through env with those variables added, and passes on
  // all of the caller's arguments.
  std::ofstream(bin + "/quillon-capture")
      << "#!/bin/sh\nexec /usr/bin/env" << env_args << " '" << capture << "' \"$@\"\n";
  fs::permissions(bin + "/quillon-capture", fs::perms::owner_all, ec);
  if (ec) return Fail(Error("making the capture program's script: " + ec.message()));
  return {};
}

Status PlaceShellData(const std::string& data, const fixtures::minisign::KeyPair& key) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return Fail(Error("making " + data + ": " + ec.message()));
  // install_models returns the catalog text, and the signature is made over exactly that text, so
  // the file must hold it unchanged.
  const std::string catalog = install_models(data + "/models");
  std::ofstream(data + "/models-catalog.json") << catalog;
  std::ofstream(data + "/models-catalog.json.sig") << fixtures::minisign::Sign(key, catalog);
  // The parakeet engine, recording without a question first, and English consent text.
  std::ofstream(data + "/config.json")
      << R"({"transcription":{"engine":"parakeet"},"ui":{"ask_before_recording":false,"consent_language":"en"}})";
  return {};
}

}  // namespace quillon::testing
