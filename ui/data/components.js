// The About window's header and the components whose licences travel with the application.
export const HEADER = Object.freeze({
  product: "Quillon",
  tagline: "Local meeting recorder and transcriber for Linux.",
  copyright: "© 2026 Norvik",
  termsText: "Terms of use",
  termsUrl: "https://quillon.app/terms",
});

const MIT = "https://opensource.org/license/mit";
const APACHE = "https://www.apache.org/licenses/LICENSE-2.0";
const LGPL = "https://opensource.org/license/lgpl-2-1";

export const MODELS = Object.freeze([
  {
    name: "OpenAI Whisper large-v3-turbo",
    use: "Speech recognition",
    licence: "MIT",
    holder: "OpenAI",
    copyright: "Copyright (c) 2022 OpenAI",
    note: "Used as the ggml q5_0 conversion published by the whisper.cpp project: the model was converted and quantised, not otherwise changed.",
    url: "https://huggingface.co/ggerganov/whisper.cpp",
    licenceUrl: MIT,
    required: true,
  },
  {
    name: "pyannote segmentation 3.0",
    use: "Finding who speaks when",
    licence: "MIT",
    holder: "CNRS",
    copyright: "Copyright (c) 2022 CNRS",
    note: "ONNX export published by the sherpa-onnx project.",
    url: "https://huggingface.co/pyannote/segmentation-3.0",
    licenceUrl: MIT,
    required: true,
  },
  {
    name: "CAM++ speaker model (3D-Speaker)",
    use: "Telling speakers apart",
    licence: "Apache-2.0",
    holder: "3D-Speaker project (Alibaba, ModelScope)",
    url: "https://github.com/modelscope/3D-Speaker",
    licenceUrl: APACHE,
    required: true,
  },
  {
    name: "Silero VAD",
    use: "Finding speech in the audio",
    licence: "MIT",
    holder: "Silero Team",
    copyright: "Copyright (c) 2020-present Silero Team",
    url: "https://github.com/snakers4/silero-vad",
    licenceUrl: MIT,
    required: true,
  },
]);

export const LIBRARIES = Object.freeze([
  {
    name: "whisper.cpp and ggml",
    use: "Runs the speech recognition model",
    licence: "MIT",
    holder: "The ggml authors",
    copyright: "Copyright (c) 2023-2024 The ggml authors",
    url: "https://github.com/ggml-org/whisper.cpp",
    licenceUrl: MIT,
    required: true,
  },
  {
    name: "sherpa-onnx",
    use: "Runs the speech and speaker models",
    licence: "Apache-2.0",
    holder: "k2-fsa authors",
    url: "https://github.com/k2-fsa/sherpa-onnx",
    licenceUrl: APACHE,
    required: true,
  },
  {
    name: "ONNX Runtime",
    use: "Runs the neural networks",
    licence: "MIT",
    holder: "Microsoft",
    copyright: "Copyright (c) Microsoft Corporation",
    url: "https://github.com/microsoft/onnxruntime",
    licenceUrl: MIT,
    required: true,
  },
  {
    name: "GTK and WebKitGTK",
    use: "The application shell and its windows",
    licence: "LGPL-2.1",
    holder: "The GTK and WebKitGTK authors",
    url: "https://github.com/GNOME/gtk",
    licenceUrl: LGPL,
    required: true,
  },
]);
