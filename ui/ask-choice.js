// The summary question after a transcript. Nothing is preselected and no key answers.
import { invoke } from "./lib/bridge.js";
import { $, clear, el, fill } from "./lib/dom.js";
import * as choice from "./rules/choice.js";

let screen = null;
let question = 0;
let state = choice.initialState();
const ui = {};

function render() {
  const v = choice.view(state, screen);
  ui.options.forEach((radio, i) => {
    radio.checked = state.model === i;
    radio.disabled = !screen.options[i].enabled || state.sending;
  });
  ui.languages.forEach((button) => {
    button.setAttribute("aria-pressed", String(state.language === button.value && v.languagesEnabled));
    button.disabled = !v.languagesEnabled;
  });
  ui.button.textContent = v.button;
  ui.button.disabled = !v.buttonEnabled;
}

async function send() {
  const reply = choice.answer(state, screen);
  if (!reply || state.sending) return;
  state = { ...state, sending: true };
  render();
  try {
    await invoke("ask_choice_answer", { answer: reply, question });
  } catch {
    state = { ...state, sending: false };
    render();
  }
}

function draw() {
  const app = clear($("app"));
  if (!screen) {
    app.append(el("p", { class: "muted", text: "There is nothing to choose right now." }));
    return;
  }
  ui.options = [];
  const optionRows = screen.options.map((o, i) => {
    const id = `option-${i}`;
    const radio = el("input", {
      type: "radio",
      name: "model",
      id,
      onchange: () => {
        state = choice.chooseModel(state, screen, i);
        render();
      },
    });
    ui.options.push(radio);
    return el(
      "div",
      { class: o.enabled ? "choice-option" : "choice-option disabled" },
      radio,
      el("label", { for: id }, el("span", { text: o.label }), o.note && el("div", { class: "muted small note", text: o.note })),
    );
  });
  ui.languages = screen.languages.map((l) =>
    el("button", {
      type: "button",
      value: l.code,
      "aria-pressed": "false",
      text: l.label,
      onclick: () => {
        state = choice.chooseLanguage(state, screen, l.code);
        render();
      },
    }),
  );
  ui.button = el("button", { type: "button", class: "primary", onclick: send });
  fill(
    app,
    el("h1", { text: choice.title() }),
    el("p", { class: "muted", text: choice.subtitle(screen) }),
    el("h2", { id: "models-label", text: "Summarize with" }),
    el("div", { role: "radiogroup", "aria-labelledby": "models-label" }, optionRows),
    el("h2", { id: "languages-label", text: "Response language" }),
    el("div", { class: "segmented", role: "group", "aria-labelledby": "languages-label" }, ui.languages),
    el("div", { class: "buttons" }, ui.button),
  );
  render();
}

// Return and Escape answer nothing here.
document.addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
});

// Reads the pending question; a window raised for a newer question starts over with that one.
let loaded = false;
async function load() {
  let current = null;
  try {
    current = await invoke("ask_choice_current");
  } catch {
    current = null;
  }
  const tag = current && Number.isInteger(current.question) ? current.question : 0;
  if (loaded && tag === question) return;
  loaded = true;
  question = tag;
  screen = choice.normalizeScreen(current);
  state = choice.initialState();
  draw();
}

window.addEventListener("focus", () => {
  if (!state.sending) load();
});
load();
