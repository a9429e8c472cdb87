// The question after a failed summary: try the paid call again or not.
export const CLOSED_ANSWER = Object.freeze({ retry: false });
export const BUTTONS = Object.freeze([
  { id: "retry", label: "Retry" },
  { id: "cancel", label: "Cancel" },
]);

export function messageText(message) {
  const cleaned = (typeof message === "string" ? message : "").replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, " ").trim();
  if (cleaned === "") return "The summary could not be created. Try again?";
  const chars = Array.from(cleaned);
  return chars.length > 600 ? `${chars.slice(0, 599).join("")}…` : cleaned;
}

export function answerFor(button) {
  return { retry: button === "retry" };
}

// Neither Return nor Escape answers; closing the window does (the shell answers Cancel).
export function keyAction() {
  return null;
}
