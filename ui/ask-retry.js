// The question after a failed summary. Neither button is the default; closing the window
// answers Cancel (the shell does that).
import { invoke } from "./lib/bridge.js";
import { $, clear, el } from "./lib/dom.js";
import * as retry from "./rules/retry.js";

let question = 0;
let buttons = [];

async function answer(id) {
  if (sending) return;
  sending = true;
  for (const b of buttons) b.disabled = true;
  try {
    await invoke("ask_retry_answer", { answer: retry.answerFor(id), question });
  } catch {
    sending = false;
    for (const b of buttons) b.disabled = false;
  }
}

document.addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
});

// Reads the pending question; a window raised for a newer question shows that one.
let loaded = false;
let sending = false;
async function load() {
  let current = null;
  try {
    current = await invoke("ask_retry_current");
  } catch {
    current = null;
  }
  const tag = current && Number.isInteger(current.question) ? current.question : 0;
  if (loaded && tag === question) return;
  loaded = true;
  question = tag;
  buttons = [];
  const app = clear($("app"));
  if (current === null || typeof current !== "object") {
    app.append(el("p", { class: "muted", text: "There is nothing to answer right now." }));
    return;
  }
  buttons = retry.BUTTONS.map((b) => el("button", { type: "button", "data-answer": b.id, text: b.label, onclick: () => answer(b.id) }));
  // A long message scrolls in its box, which the keyboard can reach to scroll it.
  app.append(
    el("p", { class: "message selectable", tabindex: "0", text: retry.messageText(current.message) }),
    el("div", { class: "buttons" }, buttons),
  );
}

window.addEventListener("focus", () => {
  if (!sending) load();
});
load();
