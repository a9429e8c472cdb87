// Every decision and text of the settings window. The page keeps no copy of a setting: these
// functions turn the shell's answers into what is drawn and the user's actions into what is sent.
import { LANGUAGE_NAMES } from "../strings/consent.js";
import { LANGUAGES, baseLanguage } from "./consent.js";

export const PROVIDERS = Object.freeze([
  { id: "anthropic", name: "Anthropic" },
  { id: "openai", name: "OpenAI" },
  { id: "oci", name: "Oracle OCI" },
]);

export const KEY_MAX_LENGTH = 4200;

export const TEXTS = Object.freeze({
  bannerPrefix: "Could not read the settings. ",
  keysUnavailable: "Saving keys is not available in this build yet.",
  keychainUnreadable:
    "Quillon could not read the login keyring, so the keys shown may be incomplete. Unlock the login keyring, then close and reopen this window.",
  keyWhere: "Key saved in the login keyring on this computer.",
  verifying: "Verifying…",
  regionsUnknown: "The list of regions is not available yet.",
  modelsUnknown: "The list of models is not available yet.",
  saveKeyFirst: "Save an API key first to turn it on.",
  privacy:
    "With an LLM, the meeting text (never the audio) is sent to the service you choose: Anthropic, OpenAI or Oracle. " +
    "From then on, your data is governed by that service's terms of use, privacy policy and any agreements you have with it (SLA, DPA), " +
    "not by Quillon. Check them before using it for confidential meetings.",
  languageLine: "Used for the notice to the participants, and by Auto detect when it is not sure which language is spoken.",
  deleteAudioHint: "The audio is kept when the transcript failed, is empty or has warnings, so it can be transcribed again.",
  updatesLater: "Available in a later version.",
});

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function normalizeConfig(answer) {
  const config = isObject(answer) && isObject(answer.config) ? answer.config : {};
  const choices = isObject(answer) && isObject(answer.choices) ? answer.choices : {};
  const summary = isObject(config.summary) ? config.summary : {};
  const ui = isObject(config.ui) ? config.ui : {};
  const out = {
    recordingsDir: typeof config.recordings_dir === "string" ? config.recordings_dir : "",
    deleteAudio: config.delete_audio_after_transcription === true,
    summary: {
      automatic: summary.automatic === true,
      defaultModel: typeof summary.default_model === "string" ? summary.default_model : null,
      ociRegion: typeof summary.oci_region === "string" ? summary.oci_region : null,
    },
    ui: {
      askBeforeRecording: ui.ask_before_recording !== false,
      consentLanguage: LANGUAGES.includes(ui.consent_language) ? ui.consent_language : null,
    },
    models: null,
    regions: null,
  };
  if (typeof ui.check_updates === "boolean") out.ui.checkUpdates = ui.check_updates;
  if (Array.isArray(choices.summary_models)) {
    out.models = choices.summary_models
      .filter((m) => isObject(m) && typeof m.model_id === "string" && typeof m.provider === "string")
      .map((m) => ({ provider: m.provider, modelId: m.model_id, label: typeof m.label === "string" ? m.label : m.model_id }));
  }
  if (Array.isArray(choices.oci_regions)) {
    out.regions = choices.oci_regions
      .map((r) => {
        if (typeof r === "string") return { id: r, label: r };
        if (isObject(r) && typeof r.id === "string") return { id: r.id, label: typeof r.label === "string" ? r.label : r.id };
        return null;
      })
      .filter(Boolean);
  }
  return out;
}

export function normalizeKeys(answer) {
  const a = isObject(answer) ? answer : {};
  return {
    anthropic: a.anthropic === true,
    openai: a.openai === true,
    oci: a.oci === true,
    unreadable: a.keychain_unreadable === true,
  };
}

export function providerName(id) {
  return PROVIDERS.find((p) => p.id === id)?.name ?? id;
}

export function keysNote(keysAvailable, keys) {
  if (!keysAvailable) return TEXTS.keysUnavailable;
  if (keys.unreadable) return TEXTS.keychainUnreadable;
  return null;
}

export function keyRow(provider, keys, busy, enabled) {
  const stored = keys[provider] === true;
  const isBusy = busy.has(provider);
  return {
    placeholder: stored ? "••••••••" : "",
    disabled: !enabled || isBusy,
    showRemove: stored,
    status: isBusy ? "busy" : stored ? "saved" : "none",
    where: stored && !isBusy ? TEXTS.keyWhere : null,
  };
}

export function regionView(regions, saved, current, loaded, busy) {
  const known = Array.isArray(regions);
  const ids = known ? regions.map((r) => r.id) : [];
  const wanted = current || saved || "";
  return {
    options: [{ value: "", label: "Choose…" }, ...(known ? regions.map((r) => ({ value: r.id, label: r.label })) : [])],
    value: ids.includes(wanted) ? wanted : "",
    disabled: !loaded || !known || busy.has("oci"),
    note: known ? null : TEXTS.regionsUnknown,
  };
}

// The Automatic Summary box and its model radios. The page never chooses a model itself.
export function autoView(cfg, keys, busy, pendingChecked, loaded = true) {
  const models = cfg.models;
  const usable = Array.isArray(models) ? models.filter((m) => keys[m.provider] === true) : [];
  const on = pendingChecked ?? cfg.summary.automatic;
  const showModels = Array.isArray(models) && usable.length > 0 && on === true;
  const selectable = cfg.summary.automatic && usable.some((m) => m.modelId === cfg.summary.defaultModel);
  return {
    enabled: loaded && Array.isArray(models) && usable.length > 0 && busy.size === 0,
    checked: showModels,
    note: !Array.isArray(models) ? TEXTS.modelsUnknown : usable.length === 0 ? TEXTS.saveKeyFirst : null,
    models: showModels ? usable.map((m) => ({ ...m, selected: selectable && m.modelId === cfg.summary.defaultModel })) : [],
  };
}

export const changes = Object.freeze({
  askBeforeRecording: (on) => ({ ui: { ask_before_recording: on === true } }),
  consentLanguage: (code) => ({ ui: { consent_language: LANGUAGES.includes(code) ? code : null } }),
  deleteAudio: (on) => ({ delete_audio_after_transcription: on === true }),
  checkUpdates: (on) => ({ ui: { check_updates: on === true } }),
  summaryOff: () => ({ summary: { automatic: false, default_model: null } }),
  summaryModel: (modelId) => ({ summary: { automatic: true, default_model: modelId } }),
  recordingsDir: (path) => ({ recordings_dir: path }),
});

// Unchecking sends the off change only when something was on.
export function uncheckNeedsChange(cfg) {
  return cfg.summary.automatic === true || cfg.summary.defaultModel !== null;
}

export function chooseModelChange(cfg, keys, modelId) {
  const model = (cfg.models || []).find((m) => m.modelId === modelId);
  if (!model || keys[model.provider] !== true) return null;
  return changes.summaryModel(modelId);
}

export function languageOptions(systemLanguages) {
  const first = baseLanguage(Array.isArray(systemLanguages) ? systemLanguages[0] : undefined);
  const systemName = first && first !== "en" ? LANGUAGE_NAMES[first] : "English";
  return [{ value: "", label: `System language (${systemName})` }, ...LANGUAGES.map((code) => ({ value: code, label: LANGUAGE_NAMES[code] }))];
}

export function folderText(path, home) {
  if (typeof path !== "string" || path === "") return "—";
  if (typeof home === "string" && home !== "" && home !== "/") {
    const h = home.endsWith("/") ? home.slice(0, -1) : home;
    if (path === h) return "~";
    if (path.startsWith(`${h}/`)) return `~${path.slice(h.length)}`;
  }
  return path;
}

export function loginView(answer) {
  const state = isObject(answer) ? answer.state : undefined;
  switch (state) {
    case "on":
      return { checked: true, enabled: true, note: null };
    case "off":
      return { checked: false, enabled: true, note: null };
    case "approval":
      return { checked: true, enabled: true, note: "Allow Quillon in the desktop's startup applications." };
    default: {
      let note = "Not available.";
      if (isObject(answer) && answer.reason === "development") note = "Not available in development builds.";
      else if (state === "unavailable") note = "Not available here.";
      return { checked: false, enabled: false, note };
    }
  }
}

export function updatesView(cfg) {
  const known = typeof cfg.ui.checkUpdates === "boolean";
  return { enabled: known, checked: known ? cfg.ui.checkUpdates : true, note: known ? null : TEXTS.updatesLater };
}

function spaceOf(bytes) {
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e8) / 10).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} bytes`;
}

// The space the present models take, from a models_status answer.
export function modelsSpace(answer) {
  const models = isObject(answer) && answer.available === true && isObject(answer.status) && Array.isArray(answer.status.models)
    ? answer.status.models.filter(isObject)
    : null;
  if (!models) return "unknown";
  const present = models.filter((m) => m.present === true);
  if (present.length === 0) return "No models downloaded";
  if (present.some((m) => typeof m.size_bytes !== "number" || !Number.isFinite(m.size_bytes))) return "unknown";
  const sum = present.reduce((s, m) => s + m.size_bytes, 0);
  if (!Number.isFinite(sum) || sum < 0) return "unknown";
  return spaceOf(sum);
}

// Control characters become spaces; the text is trimmed and cut to 300 characters.
export function cleanMessage(text, fallback) {
  const cleaned = (typeof text === "string" ? text : "").replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, " ").trim();
  if (cleaned === "") return fallback;
  const chars = Array.from(cleaned);
  return chars.length > 300 ? `${chars.slice(0, 299).join("")}…` : cleaned;
}

export function failureText(error, fallback) {
  const message = isObject(error) && typeof error.message === "string" ? error.message : "";
  return cleanMessage(message, fallback);
}

const NOT_A_KEY = /[\u0000-\u001F\u007F-\u009F\s\u200B-\u200D\u2060\uFEFF]/u;

// Checks a key before anything is sent. Answers {alert} to stop, or {args, firstKey} to go on.
export function prepareSave(provider, text, region, keys) {
  const name = providerName(provider);
  const key = (typeof text === "string" ? text : "").trim();
  if (key === "") return { alert: { title: "Enter the API key", message: `Paste your ${name} key into the field, then click Save.` } };
  if (NOT_A_KEY.test(key)) {
    return { alert: { title: "Check the API key", message: "This does not look like an API key: it has spaces or line breaks inside." } };
  }
  const args = { provider, key };
  if (provider === "oci") {
    if (typeof region !== "string" || region === "") {
      return { alert: { title: "Choose the region", message: "Choose the region of your Oracle OCI key." } };
    }
    args.region = region;
  }
  const firstKey = keys[provider] !== true;
  return {
    args,
    confirm: firstKey
      ? {
          title: `The meeting text (not the audio) will be sent to ${name} to create the summary.`,
          message: `That text is governed by the terms of use and privacy policy of ${name} (or by your company's agreement with the service), not by Quillon.`,
          buttons: ["Continue", "Cancel"],
        }
      : null,
  };
}

// What a keys_save answer shows: null for a silent success, else an alert.
export function saveOutcome(provider, answer, regions) {
  const name = providerName(provider);
  const a = isObject(answer) ? answer : { ok: false };
  if (a.ok === true) {
    const warning = isObject(a.warning) && typeof a.warning.message === "string" ? cleanMessage(a.warning.message, "") : "";
    return warning ? { title: "Key saved", message: warning } : null;
  }
  let message;
  if (a.reason === "auth") {
    message =
      provider === "oci"
        ? `${name} did not accept this API key. Check the key and its region, then try again.`
        : `${name} did not accept this API key. Check it and try again.`;
  } else if (a.reason === "invalid_region") {
    message = "OCI region not supported.";
    if (Array.isArray(regions) && regions.length > 0) message += ` Available regions: ${regions.map((r) => r.label).join(", ")}`;
  } else {
    message = cleanMessage(a.message, "Verification failed: internal error.");
  }
  return { title: "Key not saved", message };
}

// A rejected keys_save counts as {ok: false} with the failure text.
export function saveRejection(error) {
  return { ok: false, message: failureText(error, TEXTS.keysUnavailable) };
}

// After a key is removed: switch Automatic Summary off unless its model is known to belong to
// another provider (an unknown model table is the safe side: off).
export function removeNeedsSummaryOff(cfg, provider) {
  if (cfg.summary.automatic !== true) return false;
  const model = (cfg.models || []).find((m) => m.modelId === cfg.summary.defaultModel);
  return !model || model.provider === provider;
}

export function folderError(error) {
  if (isObject(error) && error.kind === "forbidden_recordings_dir") return "This folder is used by the previous Brindle. Choose another one.";
  return failureText(error, "The folder could not be used. Choose another one.");
}

// Only an absolute path without NUL is saved.
export function folderToSave(answer) {
  if (!isObject(answer) || answer.cancelled === true) return null;
  const p = answer.path;
  return typeof p === "string" && p.startsWith("/") && !p.includes("\u0000") ? p : null;
}

export function showsSummaries(info) {
  return !(isObject(info) && Array.isArray(info.features) && !info.features.includes("summaries"));
}
