// The settings window. The controls are built once and live as long as the window, so a redraw
// never loses what the user is typing; everything shown is read back from the shell after each
// action, and a key is held only for the moment of sending it.
import { invoke } from "./lib/bridge.js";
import { $, el, fill } from "./lib/dom.js";
import { alertBox, ask } from "./lib/dialog.js";
import * as rules from "./rules/settings.js";

const page = {
  cfg: rules.normalizeConfig(null),
  loaded: false,
  loadError: "",
  keys: rules.normalizeKeys(null),
  keysAvailable: false,
  info: null,
  login: null,
  spaceText: "unknown",
  busy: new Set(),
  pendingChecked: null,
};

const ui = {};

function checkLine(id, label, onchange) {
  const input = el("input", { type: "checkbox", id, onchange });
  return { input, line: el("div", { class: "check" }, input, el("label", { for: id, text: label })) };
}

function build() {
  const app = $("app");
  ui.banner = el("div", { class: "banner", role: "alert", hidden: true });

  // Keys.
  ui.keysNote = el("p", { class: "muted keys-note", role: "status" });
  ui.rows = {};
  const keyRows = rules.PROVIDERS.map(({ id, name }) => {
    const field = el("input", {
      type: "password",
      id: `key-${id}`,
      autocomplete: "off",
      spellcheck: "false",
      autocapitalize: "off",
      maxlength: String(rules.KEY_MAX_LENGTH),
      "aria-label": `${name} API key`,
    });
    const save = el("button", { type: "button", text: "Save", onclick: () => saveKey(id) });
    const remove = el("button", { type: "button", text: "Remove", onclick: () => removeKey(id) });
    const status = el("span", { class: "status", role: "status" });
    const where = el("p", { class: "muted small key-where" });
    ui.rows[id] = { field, save, remove, status, where };
    return [
      el("div", { class: "key-row" }, el("label", { for: `key-${id}`, text: name }), field, el("span", { class: "actions" }, save, remove), status),
      where,
    ];
  });
  ui.region = el("select", { id: "oci-region" });
  ui.regionNote = el("p", { class: "muted small note" });
  ui.keysSection = el(
    "section",
    { "aria-labelledby": "keys-heading" },
    el("h2", { id: "keys-heading", text: "API key" }),
    el("p", { class: "muted", text: rules.TEXTS.privacy }),
    ui.keysNote,
    keyRows,
    el("div", { class: "field-row" }, el("label", { for: "oci-region", text: "OCI Region" }), ui.region),
    ui.regionNote,
  );

  // Automatic Summary.
  const auto = checkLine("auto-summary", "Automatic Summary", (e) => autoToggled(e.target.checked));
  ui.auto = auto.input;
  ui.autoNote = el("p", { class: "muted small note" });
  ui.autoModels = el("div", { class: "radios", role: "radiogroup", "aria-label": "Model" });
  // Its rules go with it: without summaries the page opens on the Recording section.
  ui.autoSection = el("section", {}, el("hr"), auto.line, ui.autoNote, ui.autoModels, el("hr"));

  // Recording.
  const login = checkLine("login", "Open Quillon at login", (e) => setLogin(e.target.checked));
  ui.login = login.input;
  ui.loginNote = el("p", { class: "muted small note" });
  const askBefore = checkLine("ask-before", "Ask about participants before recording", (e) =>
    apply(rules.changes.askBeforeRecording(e.target.checked)),
  );
  ui.askBefore = askBefore.input;
  ui.language = el("select", { id: "consent-language", onchange: (e) => apply(rules.changes.consentLanguage(e.target.value)) });
  for (const o of rules.languageOptions(navigator.languages)) ui.language.append(el("option", { value: o.value, text: o.label }));
  const deleteAudio = checkLine("delete-audio", "Delete audio after a clean transcript", (e) => apply(rules.changes.deleteAudio(e.target.checked)));
  ui.deleteAudio = deleteAudio.input;
  deleteAudio.line.title = rules.TEXTS.deleteAudioHint;
  ui.folder = el("span", { class: "folder selectable" });
  ui.chooseFolder = el("button", { type: "button", text: "Choose…", "aria-label": "Choose the recordings folder", onclick: chooseFolder });

  // Updates and models.
  const updates = checkLine("check-updates", "Check for updates once a day", (e) => apply(rules.changes.checkUpdates(e.target.checked)));
  ui.updates = updates.input;
  ui.updatesNote = el("p", { class: "muted small note" });
  ui.space = el("span", { class: "space" });
  ui.setup = el("button", { type: "button", text: "Set up models and permissions…", onclick: () => invoke("welcome_open").catch(() => {}) });

  fill(
    app,
    ui.banner,
    ui.keysSection,
    ui.autoSection,
    el(
      "section",
      { "aria-labelledby": "recording-heading" },
      el("h2", { id: "recording-heading", text: "Recording" }),
      login.line,
      ui.loginNote,
      askBefore.line,
      el("div", { class: "field-row" }, el("label", { for: "consent-language", text: "Preferred language" }), ui.language),
      el("p", { class: "muted small", text: rules.TEXTS.languageLine }),
      deleteAudio.line,
      el("p", { class: "muted small note", text: rules.TEXTS.deleteAudioHint }),
      el("h2", { text: "Recordings folder" }),
      el("div", { class: "field-row" }, ui.folder, ui.chooseFolder),
    ),
    el("hr"),
    el("section", { "aria-labelledby": "updates-heading" }, el("h2", { id: "updates-heading", text: "Updates" }), updates.line, ui.updatesNote),
    el(
      "section",
      { "aria-labelledby": "models-heading" },
      el("h2", { id: "models-heading", text: "Models" }),
      el("div", { class: "field-row" }, el("span", { text: "Space used by the models" }), ui.space),
      el("div", { class: "buttons start" }, ui.setup),
    ),
  );
}

function setNote(node, text) {
  node.textContent = text || "";
  node.hidden = !text;
}

function draw() {
  const { cfg, loaded, keys } = page;
  ui.banner.hidden = loaded;
  ui.banner.textContent = loaded ? "" : `Could not read the settings. ${page.loadError}`.trim();

  const summaries = rules.showsSummaries(page.info);
  ui.keysSection.hidden = !summaries;
  ui.autoSection.hidden = !summaries;

  setNote(ui.keysNote, rules.keysNote(page.keysAvailable, keys));
  for (const { id } of rules.PROVIDERS) {
    const r = ui.rows[id];
    const v = rules.keyRow(id, keys, page.busy, loaded && page.keysAvailable);
    r.field.placeholder = v.placeholder;
    r.field.disabled = v.disabled;
    r.save.disabled = v.disabled;
    r.remove.disabled = v.disabled;
    r.remove.hidden = !v.showRemove;
    r.status.replaceChildren();
    if (v.status === "busy") {
      r.status.append(el("span", { class: "spinner", "aria-hidden": "true" }), el("span", { text: rules.TEXTS.verifying }));
      r.status.setAttribute("aria-label", "Verifying");
    } else if (v.status === "saved") {
      r.status.append(el("span", { class: "ok", text: "✓" }));
      r.status.setAttribute("aria-label", "Key saved");
    } else {
      r.status.removeAttribute("aria-label");
    }
    setNote(r.where, v.where);
  }

  const region = rules.regionView(cfg.regions, cfg.summary.ociRegion, ui.region.value, loaded, page.busy);
  const regionKey = JSON.stringify(region.options);
  if (ui.region.dataset.options !== regionKey) {
    ui.region.replaceChildren(...region.options.map((o) => el("option", { value: o.value, text: o.label })));
    ui.region.dataset.options = regionKey;
  }
  ui.region.value = region.value;
  ui.region.disabled = region.disabled || !page.keysAvailable;
  setNote(ui.regionNote, region.note);

  const auto = rules.autoView(cfg, keys, page.busy, page.pendingChecked, loaded);
  ui.auto.checked = auto.checked;
  ui.auto.disabled = !auto.enabled;
  setNote(ui.autoNote, auto.note);
  ui.autoModels.replaceChildren();
  ui.autoModels.hidden = auto.models.length === 0;
  if (auto.models.length > 0) {
    ui.autoModels.append(el("p", { class: "muted small", text: "Model:" }));
    auto.models.forEach((m, i) => {
      const id = `model-${i}`;
      const radio = el("input", { type: "radio", name: "summary-model", id, value: m.modelId, onchange: () => chooseModel(m.modelId) });
      radio.checked = m.selected;
      radio.disabled = !loaded || page.busy.size > 0;
      ui.autoModels.append(el("div", { class: "check" }, radio, el("label", { for: id, text: m.label })));
    });
  }

  const login = rules.loginView(page.login);
  ui.login.checked = login.checked;
  ui.login.disabled = !loaded || !login.enabled;
  setNote(ui.loginNote, login.note);

  ui.askBefore.checked = cfg.ui.askBeforeRecording;
  ui.language.value = cfg.ui.consentLanguage ?? "";
  ui.deleteAudio.checked = cfg.deleteAudio;
  ui.folder.textContent = rules.folderText(cfg.recordingsDir, page.info && page.info.home);
  for (const c of [ui.askBefore, ui.language, ui.deleteAudio, ui.chooseFolder, ui.setup]) c.disabled = !loaded;

  const updates = rules.updatesView(cfg);
  ui.updates.checked = updates.checked;
  ui.updates.disabled = !loaded || !updates.enabled;
  setNote(ui.updatesNote, updates.note);

  ui.space.textContent = page.spaceText;
}

async function reload() {
  const settle = (p, ok, fail) => p.then(ok, fail);
  await Promise.all([
    settle(
      invoke("config_get"),
      (a) => {
        page.cfg = rules.normalizeConfig(a);
        page.loaded = true;
        page.loadError = "";
      },
      (e) => {
        page.loaded = false;
        page.loadError = typeof e.message === "string" ? e.message.trim() : "";
      },
    ),
    settle(
      invoke("keys_status"),
      (a) => {
        page.keys = rules.normalizeKeys(a);
        page.keysAvailable = true;
      },
      () => {
        page.keysAvailable = false;
      },
    ),
    settle(
      invoke("models_status"),
      (a) => {
        if (a && a.available === true) page.spaceText = rules.modelsSpace(a);
      },
      () => {},
    ),
    settle(
      invoke("app_info"),
      (a) => {
        page.info = a;
      },
      () => {},
    ),
    settle(
      invoke("autostart_status"),
      (a) => {
        page.login = a;
      },
      () => {
        page.login = null;
      },
    ),
  ]);
  draw();
}

async function apply(changes, alertTitle = "Setting not saved", fallback = "The setting could not be saved.") {
  try {
    await invoke("config_set", { changes });
  } catch (e) {
    await alertBox(alertTitle, rules.failureText(e, fallback));
  }
  page.pendingChecked = null;
  await reload();
}

function autoToggled(checked) {
  if (checked) {
    page.pendingChecked = true;
    draw();
    return;
  }
  page.pendingChecked = false;
  if (rules.uncheckNeedsChange(page.cfg)) apply(rules.changes.summaryOff());
  else draw();
}

function chooseModel(modelId) {
  const change = rules.chooseModelChange(page.cfg, page.keys, modelId);
  if (change) apply(change);
}

async function saveKey(provider) {
  const row = ui.rows[provider];
  const prepared = rules.prepareSave(provider, row.field.value, ui.region.value, page.keys);
  if (prepared.alert) {
    await alertBox(prepared.alert.title, prepared.alert.message);
    return;
  }
  if (prepared.confirm && !(await ask(prepared.confirm.title, prepared.confirm.message, prepared.confirm.buttons))) return;
  page.busy.add(provider);
  const args = prepared.args;
  const pending = invoke("keys_save", args);
  // Keep nothing of the key once it is on its way.
  row.field.value = "";
  args.key = "";
  prepared.args = null;
  draw();
  let answer;
  try {
    answer = await pending;
  } catch (e) {
    answer = rules.saveRejection(e);
  }
  page.busy.delete(provider);
  const outcome = rules.saveOutcome(provider, answer, page.cfg.regions);
  if (outcome) await alertBox(outcome.title, outcome.message);
  await reload();
}

async function removeKey(provider) {
  page.busy.add(provider);
  draw();
  let answer;
  try {
    answer = await invoke("keys_remove", { provider });
  } catch (e) {
    answer = { ok: false, message: typeof e.message === "string" ? e.message : "" };
  }
  page.busy.delete(provider);
  if (answer && answer.ok === true) {
    ui.rows[provider].field.value = "";
    if (rules.removeNeedsSummaryOff(page.cfg, provider)) {
      try {
        await invoke("config_set", { changes: rules.changes.summaryOff() });
      } catch (e) {
        await alertBox("Setting not saved", rules.failureText(e, "The setting could not be saved."));
      }
    }
  } else {
    await alertBox("Key not removed", rules.cleanMessage(answer && answer.message, "Could not delete the item from the login keyring."));
  }
  await reload();
}

async function setLogin(enabled) {
  try {
    page.login = await invoke("autostart_set", { enabled: enabled === true });
  } catch (e) {
    await alertBox(
      "Start at login",
      rules.failureText(e, "Quillon could not change whether it opens at login. Try again from the desktop's startup applications."),
    );
  }
  await reload();
}

async function chooseFolder() {
  let answer;
  try {
    answer = await invoke("recordings_choose");
  } catch (e) {
    await alertBox("Folder not changed", rules.folderError(e));
    await reload();
    return;
  }
  const path = rules.folderToSave(answer);
  if (path === null) return;
  try {
    await invoke("config_set", { changes: rules.changes.recordingsDir(path) });
  } catch (e) {
    await alertBox("Folder not changed", rules.folderError(e));
  }
  await reload();
}

build();
draw();
reload();
