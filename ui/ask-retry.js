// The question after a failed summary. Neither button is the default; closing the window
// answers Cancel (the shell does that).
import { invoke } from "./lib/bridge.js";
import { $, clear, el } from "./lib/dom.js";
import * as retry from "./rules/retry.js";

let question = 0;
let buttons = [];

async function answer(id) {
  for (const b of buttons) b.disabled = true;
  try {
    await invoke("ask_retry_answer", { answer: retry.answerFor(id), question });
  } catch {
    for (const b of buttons) b.disabled = false;
  }
}

document.addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
});

async function start() {
  let current = null;
  try {
    current = await invoke("ask_retry_current");
  } catch {
    current = null;
  }
  const app = clear($("app"));
  if (current === null || typeof current !== "object") {
    app.append(el("p", { class: "muted", text: "There is nothing to answer right now." }));
    return;
  }
  if (Number.isInteger(current.question)) question = current.question;
  buttons = retry.BUTTONS.map((b) => el("button", { type: "button", "data-answer": b.id, text: b.label, onclick: () => answer(b.id) }));
  app.append(el("p", { class: "message selectable", text: retry.messageText(current.message) }), el("div", { class: "buttons" }, buttons));
}

start();
