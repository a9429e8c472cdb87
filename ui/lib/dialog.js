// In-page sheets that look like the system's: an alert with one button, and a question whose
// buttons are all equal, so that Return never answers it by accident.
import { el } from "./dom.js";

let sheetCount = 0;

function openSheet(title, message, buttons, primaryIndex) {
  return new Promise((resolve) => {
    const headingId = `sheet-title-${++sheetCount}`;
    const sheet = el("dialog", { class: "sheet", tabindex: "-1", "aria-labelledby": headingId });
    let done = false;
    const finish = (index) => {
      if (done) return;
      done = true;
      sheet.close();
      sheet.remove();
      resolve(index);
    };
    const row = el(
      "div",
      { class: "buttons" },
      buttons.map((label, i) =>
        el("button", { type: "button", class: i === primaryIndex ? "primary" : undefined, text: label, onclick: () => finish(i) }),
      ),
    );
    sheet.append(el("h2", { id: headingId, text: title }), message ? el("p", { text: message }) : null, row);
    // Escape answers the last button (Cancel of a question, the only button of an alert).
    sheet.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(buttons.length - 1);
    });
    document.body.append(sheet);
    sheet.showModal();
    if (primaryIndex < 0) sheet.focus();
  });
}

export async function alertBox(title, message) {
  await openSheet(title, message, ["OK"], 0);
}

// Resolves true for the first button, false for any other.
export async function ask(title, message, buttons) {
  const index = await openSheet(title, message, buttons, -1);
  return index === 0;
}
