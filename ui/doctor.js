// The doctor window: the engine's checks as ✓/✗ lines, the two permissions as the application
// sees them, and a report and usage summary to copy.
import { invoke } from "./lib/bridge.js";
import { $, el, fill } from "./lib/dom.js";
import * as doctor from "./rules/doctor.js";
import { doctorLines, needsGuide } from "./rules/permissions.js";

const COPIED_FOR_MS = 2000;
let version = "";
let running = false;

function linesBox(lines, label) {
  return el(
    "div",
    { class: "lines selectable", role: "list", "aria-label": label, tabindex: "0" },
    lines.map((l) => el("div", { role: "listitem", class: l.ok ? undefined : "bad", text: doctor.lineText(l) })),
  );
}

function permissionBlock(perm) {
  if (!perm.lines.length) return null;
  return el(
    "section",
    { "aria-labelledby": "perm-heading" },
    el("h2", { id: "perm-heading", text: doctor.PERMISSIONS_HEADING }),
    linesBox(perm.lines, doctor.PERMISSIONS_HEADING),
    perm.guide &&
      el("div", { class: "buttons start" }, el("button", { type: "button", text: "Set up permissions…", onclick: () => invoke("welcome_open").catch(() => {}) })),
  );
}

function copyButton(label, text, enabled) {
  const button = el("button", { type: "button", text: label, disabled: !enabled });
  button.addEventListener("click", async () => {
    let ok = true;
    try {
      await invoke("copy_text", { text: text() });
    } catch {
      ok = false;
    }
    button.textContent = ok ? "Copied" : "Could not copy";
    setTimeout(() => {
      button.textContent = label;
    }, COPIED_FOR_MS);
  });
  return button;
}

function commonButtons() {
  return [
    el("button", { type: "button", text: "Open log", onclick: () => invoke("open_logs").catch(() => {}) }),
    el("button", { type: "button", text: "Run again", onclick: run }),
  ];
}

async function run() {
  if (running) return;
  running = true;
  const app = $("app");
  fill(app,el("h1", { text: "Doctor" }), el("p", { role: "status" }, el("span", { class: "spinner", "aria-hidden": "true" }), "Checking…"));
  const perm = { lines: [], guide: false };
  try {
    const status = await invoke("permissions_status");
    perm.lines = doctorLines(status);
    perm.guide = needsGuide(status);
  } catch {
    /* no permission lines */
  }
  let answer;
  try {
    answer = await invoke("doctor_run");
  } catch (e) {
    fill(app,
      el("h1", { text: "Doctor" }),
      el("p", { class: "failure", text: doctor.failureBody(e) }),
      permissionBlock(perm),
      el("div", { class: "buttons" }, commonButtons()),
    );
    running = false;
    return;
  }
  const view = doctor.viewOf(answer);
  fill(app,
    el("h1", { text: view.title }),
    view.body && el("p", { class: "muted", text: view.body }),
    view.lines.length > 0 && linesBox(view.lines, "Checks"),
    permissionBlock(perm),
    el(
      "div",
      { class: "buttons" },
      copyButton("Copy report", () => doctor.reportText(version, view, perm.lines), view.lines.length > 0),
      copyButton("Copy usage summary", () => doctor.usageText(version, view.usage), view.usage !== null),
      commonButtons(),
    ),
  );
  running = false;
}

async function start() {
  try {
    const info = await invoke("app_info");
    version = info && typeof info.version === "string" ? info.version : "";
  } catch {
    version = "";
  }
  await run();
}

start();
