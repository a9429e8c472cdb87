// The summary question after a transcript: which model, if any, and which response language.
export const CLOSED_ANSWER = Object.freeze({ model_id: null, response_language: null });

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : "");

// The question as the page draws it, or null when it is not one this page can ask: it needs
// options and languages, and the first option must be "None" (no model).
export function normalizeScreen(params) {
  if (!isObject(params)) return null;
  const { options, response_languages: languages } = params;
  if (!Array.isArray(options) || options.length === 0 || !Array.isArray(languages) || languages.length === 0) return null;
  if (!isObject(options[0]) || (options[0].model_id !== null && options[0].model_id !== undefined)) return null;
  const wordCount = typeof params.word_count === "number" && Number.isFinite(params.word_count) ? params.word_count : 0;
  return {
    sessionName: str(params.session_name),
    languageLabel: str(params.language_label),
    wordCount,
    options: options.map((o) => {
      const opt = isObject(o) ? o : {};
      const enabled = opt.enabled !== false;
      const note = !enabled && str(opt.disabled_reason) ? opt.disabled_reason : str(opt.max_cost) || str(opt.hint);
      return { modelId: typeof opt.model_id === "string" ? opt.model_id : null, label: str(opt.label), note, enabled };
    }),
    languages: languages.filter(isObject).map((l) => ({ code: str(l.code), label: str(l.label) })),
  };
}

export function title() {
  return "Transcript saved";
}

// Cuts a name in the middle to at most `max` characters (not bytes).
export function middleTruncate(text, max) {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const head = Math.ceil((max - 1) / 2);
  const tail = Math.floor((max - 1) / 2);
  return `${chars.slice(0, head).join("")}…${tail > 0 ? chars.slice(chars.length - tail).join("") : ""}`;
}

export function subtitle(screen) {
  const tail = ` · ${screen.languageLabel} · ~${screen.wordCount.toLocaleString("en-US")} words`;
  const max = Math.max(8, 72 - Array.from(tail).length);
  return `${middleTruncate(screen.sessionName, max)}${tail}`;
}

export function initialState() {
  return { model: null, language: null, sending: false };
}

export function chooseModel(state, screen, index) {
  const option = screen.options[index];
  if (!Number.isInteger(index) || !option || !option.enabled) return state;
  return { ...state, model: index };
}

export function chooseLanguage(state, screen, code) {
  if (!screen.languages.some((l) => l.code === code)) return state;
  return { ...state, language: code };
}

function isNone(state, screen) {
  return state.model !== null && screen.options[state.model].modelId === null;
}

export function view(state, screen) {
  const none = isNone(state, screen);
  return {
    languagesEnabled: !none && !state.sending,
    button: none ? "Close" : "Start",
    buttonEnabled: !state.sending && (none || (state.model !== null && state.language !== null)),
  };
}

export function answer(state, screen) {
  if (state.model === null) return null;
  const option = screen.options[state.model];
  if (!option) return null;
  if (option.modelId === null) return { ...CLOSED_ANSWER };
  if (!option.enabled || state.language === null) return null;
  return { model_id: option.modelId, response_language: state.language };
}

// No key answers this question.
export function keyAction() {
  return null;
}
