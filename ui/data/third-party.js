// Every library the engine and the shell are built on, with its version and licence.
export const ENGINE_LIBRARIES = Object.freeze([
  { name: "whisper.cpp", version: "1.9.1", licence: "MIT" },
  { name: "ggml", version: "0.15.1", licence: "MIT" },
  { name: "sherpa-onnx", version: "2.0.3", licence: "Apache-2.0" },
  { name: "onnxruntime", version: "1.28.2", licence: "MIT" },
  { name: "libcurl", version: "7.88.1", licence: "curl" },
  { name: "OpenSSL", version: "3.0.19", licence: "Apache-2.0" },
  { name: "libarchive", version: "3.6.2", licence: "BSD-2-Clause" },
  { name: "zlib", version: "1.2.13", licence: "Zlib" },
  { name: "utf8proc", version: "2.8.0", licence: "MIT" },
  { name: "fmt", version: "9.1.0", licence: "MIT" },
]);

export const SHELL_LIBRARIES = Object.freeze([
  { name: "GTK", version: "3.24.38", licence: "LGPL-2.1-or-later" },
  { name: "WebKitGTK", version: "2.50.6", licence: "LGPL-2.1-or-later" },
  { name: "libayatana-appindicator", version: "0.5.92", licence: "LGPL-3.0" },
  { name: "libnotify", version: "0.8.1", licence: "LGPL-2.1-or-later" },
  { name: "libsecret", version: "0.20.5", licence: "LGPL-2.1-or-later" },
  { name: "libpulse", version: "16.1", licence: "LGPL-2.1-or-later" },
  { name: "brotli", version: "1.0.9", licence: "MIT" },
]);
