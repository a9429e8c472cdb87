// The consent question before a recording. No button is the default: Return never answers, so
// nobody records by a stray key; Escape cancels.
import { invoke } from "./lib/bridge.js";
import { $, el, fill } from "./lib/dom.js";
import * as consent from "./rules/consent.js";

let question = null;
let language = "en";
let sending = false;
const buttons = [];
let box;

async function answer(choice) {
  if (sending) return;
  const reply = consent.answerFor(choice, box.checked, language);
  if (!reply) return;
  sending = true;
  for (const b of buttons) b.disabled = true;
  try {
    // With no question pending the shell drops the answer, as it does for a stale one.
    await invoke("consent_answer", { answer: reply, question: question ?? 0 });
  } catch {
    sending = false;
    for (const b of buttons) b.disabled = false;
  }
}

function draw() {
  const t = consent.textsFor(language);
  document.documentElement.lang = language;
  document.title = t.title;
  box = el("input", { type: "checkbox", id: "dont-ask" });
  buttons.length = 0;
  buttons.push(
    el("button", { type: "button", class: "primary", "data-choice": "record", text: t.record, onclick: () => answer("record") }),
    el("button", { type: "button", "data-choice": "copy", text: t.copyAndRecord, onclick: () => answer("copy") }),
    el("button", { type: "button", "data-choice": "cancel", text: t.cancel, onclick: () => answer("cancel") }),
  );
  fill($("app"),
    el("h1", { text: t.title }),
    el("p", { text: t.message }),
    el("div", { class: "check" }, box, el("label", { for: "dont-ask", text: t.dontAsk })),
    el("div", { class: "buttons" }, buttons),
  );
}

document.addEventListener("keydown", (e) => {
  if (e.key === "Enter") e.preventDefault();
  const action = consent.keyAction(e.key);
  if (action) {
    e.preventDefault();
    answer(action);
  }
});

// Reads the pending question; a window raised for a newer question redraws for that one, so an
// answer always carries the tag of the question on screen.
async function load() {
  let configured = null;
  let tag = null;
  try {
    const current = await invoke("consent_current");
    if (current !== null && typeof current === "object") {
      if (typeof current.language === "string") configured = current.language;
      if (Number.isInteger(current.question)) tag = current.question;
    }
  } catch {
    /* the language rule without a configured language */
  }
  if (box && tag === question) return;
  question = tag;
  sending = false;
  language = consent.consentLanguage(configured, navigator.languages);
  draw();
}

window.addEventListener("focus", () => {
  if (!sending) load();
});
load();
