// The welcome window: the two permissions, one at a time, and the download of the speech models.
import { invoke } from "./lib/bridge.js";
import { $, el, fill } from "./lib/dom.js";
import * as models from "./rules/models.js";
import * as permissions from "./rules/permissions.js";

const MODELS_EVERY_MS = 1000;
const PERMISSIONS_EVERY_MS = 2000;

const page = {
  last: { status: null, progress: {} },
  perm: null,
  presses: 0,
  actionError: null,
  busy: null,
  notice: null,
  shown: "",
};
let timers = [];

function language() {
  const configured = page.perm && typeof page.perm.language === "string" ? page.perm.language : null;
  return permissions.permissionsLanguage(configured, navigator.languages);
}

function redraw(force = false) {
  const lang = language();
  const modelsView = models.view(page.last, lang);
  const key = JSON.stringify([modelsView, page.perm, page.busy, page.notice, lang, page.actionError]);
  if (!force && key === page.shown) return;
  page.shown = key;
  draw(lang, modelsView);
}

async function pollModels() {
  try {
    const answer = await invoke("models_status");
    if (answer && answer.available === true) {
      page.last = {
        status: answer.status,
        progress: answer.progress !== null && typeof answer.progress === "object" && !Array.isArray(answer.progress) ? answer.progress : {},
      };
      if (Object.values(page.last.progress).some((r) => r && r.state === "queued")) page.actionError = null;
    } else {
      page.last = { status: null, progress: {} };
    }
  } catch {
    page.last = { status: null, progress: {} };
  }
  redraw();
}

async function pollPermissions() {
  if (page.busy) return;
  // A button pressed while the status was on its way has the newer word: its answer is kept.
  const presses = page.presses;
  let perm;
  try {
    perm = await invoke("permissions_status");
  } catch {
    perm = null;
  }
  if (page.busy || page.presses !== presses) return;
  page.perm = perm;
  redraw();
}

async function press(action, which) {
  if (page.busy) return;
  const plan = permissions.planFor(action, which);
  if (!plan) return;
  page.presses += 1;
  if (plan.busy) {
    page.busy = which;
    redraw();
  }
  const result = await permissions.runAction(action, which, invoke);
  if (plan.busy) page.busy = null;
  if ("perm" in result) page.perm = result.perm;
  if (result.notice) page.notice = result.notice;
  redraw();
}

async function modelsAction(command) {
  page.actionError = null;
  try {
    await invoke(command);
  } catch (e) {
    if (e && typeof e.kind === "string") page.actionError = e;
  }
  await pollModels();
}

function drawPermissions(lang, modelsReady) {
  const v = permissions.view(page.perm, page.busy, page.notice, lang, modelsReady);
  return el(
    "section",
    { "aria-labelledby": "perm-heading", lang },
    el("h2", { id: "perm-heading", text: v.heading }),
    el("p", { class: "muted", text: v.intro }),
    v.rows.map((row) =>
      el(
        "div",
        { class: "perm", id: `perm-${row.which}` },
        el("h3", { class: "perm-head" }, el("span", { text: row.name }), el("span", { class: row.ok ? "ok state" : row.away ? "open state" : "bad state", text: row.stateText })),
        el("p", { class: "muted", text: row.why }),
        el("p", { class: "help", text: row.help }),
        row.buttons.length > 0 &&
          el(
            "div",
            { class: "buttons start" },
            row.buttons.map((b) =>
              el("button", {
                type: "button",
                class: b.primary ? "primary" : undefined,
                "data-action": b.action,
                disabled: b.disabled,
                text: b.label,
                onclick: () => press(b.action, row.which),
              }),
            ),
          ),
        row.notice && el("p", { class: "muted notice", role: "status", text: row.notice }),
      ),
    ),
    v.done && el("p", { class: "ok done", text: v.done }),
  );
}

function drawModels(lang, v) {
  const t = models.textsFor(lang);
  let summary = v.summary;
  if (v.state === "downloading" && v.percent !== null) summary += ` ${v.percent}%`;
  const bar =
    v.state === "downloading" &&
    el(
      "div",
      {
        class: v.percent === null ? "progress indeterminate" : "progress",
        role: "progressbar",
        "aria-label": t.summary.downloading,
        "aria-valuemin": "0",
        "aria-valuemax": "100",
        "aria-valuenow": v.percent === null ? undefined : String(v.percent),
      },
      el("div", { class: "bar", style: v.percent === null ? {} : { width: `${v.percent}%` } }),
    );
  const showActionError = page.actionError && v.state !== "downloading" && v.state !== "ready";
  return el(
    "section",
    { "aria-labelledby": "models-heading", lang },
    el("h2", { id: "models-heading", text: t.heading }),
    el("p", { class: "muted", text: v.intro }),
    v.rows.length > 0 &&
      el(
        "ul",
        { class: "model-rows" },
        v.rows.map((r) =>
          el(
            "li",
            {},
            el("span", { text: r.sizeText ? `${r.name} · ${r.sizeText}` : r.name }),
            el("span", { class: r.ok ? "ok" : "muted", text: r.stateText }),
          ),
        ),
      ),
    el("p", { class: v.state === "failed" ? "bad summary" : "summary", role: "status", text: summary }),
    v.error && el("p", { class: "bad", text: v.error }),
    bar,
    v.state === "downloading" && v.progressText && el("p", { class: "muted progress-text", text: v.progressText }),
    showActionError && el("p", { class: "bad action-error", text: models.errorText(page.actionError.kind, page.actionError.message, t) }),
    v.state !== "downloading" && v.sizeText && el("p", { class: "muted size", text: v.sizeText }),
    (v.canCancel || v.canDownload) &&
      el(
        "div",
        { class: "buttons start" },
        v.canCancel && el("button", { type: "button", text: t.actions.cancel, onclick: () => modelsAction("models_cancel") }),
        v.canDownload &&
          el("button", { type: "button", class: "primary", text: v.downloadLabel, onclick: () => modelsAction("models_download") }),
      ),
    v.state !== "ready" && el("p", { class: "muted small", text: t.privacy }),
    v.state !== "ready" && el("p", { class: "muted small", text: t.resumeNote }),
  );
}

function draw(lang, modelsView) {
  const app = $("app");
  // Keep the keyboard focus on the same button across a redraw.
  const focused = document.activeElement;
  const focusKey = focused && focused.tagName === "BUTTON" ? focused.textContent : null;
  fill(app,
    el("h1", { text: "Welcome to Quillon" }),
    el("p", { class: "muted", text: "Quillon records your meetings and turns them into text, all on this computer." }),
    drawPermissions(lang, modelsView.state === "ready"),
    drawModels(lang, modelsView),
  );
  if (focusKey) {
    const again = Array.from(app.querySelectorAll("button")).find((b) => b.textContent === focusKey && !b.disabled);
    if (again) again.focus();
  }
}

function start() {
  stop();
  pollModels();
  pollPermissions();
  timers = [setInterval(pollModels, MODELS_EVERY_MS), setInterval(pollPermissions, PERMISSIONS_EVERY_MS)];
}

function stop() {
  for (const t of timers) clearInterval(t);
  timers = [];
}

window.addEventListener("focus", () => pollPermissions());
window.addEventListener("pagehide", stop);
window.addEventListener("pageshow", (e) => {
  if (e.persisted) start();
});
redraw(true);
start();
