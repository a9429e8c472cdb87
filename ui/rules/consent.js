// The language rule shared by the pages that speak four languages, and the consent question's
// decisions.
import { CONSENT_TEXTS } from "../strings/consent.js";

export const LANGUAGES = Object.freeze(["it", "en", "es", "fr"]);
export const CHOICES = Object.freeze(["record", "copy", "cancel"]);
export const CLOSED_ANSWER = Object.freeze({ choice: "cancel", dont_ask_again: false });

// "it-IT", "es_MX", "EN" give it, es, en; anything outside the four gives null.
export function baseLanguage(tag) {
  if (typeof tag !== "string") return null;
  const base = tag.trim().toLowerCase().split(/[-_]/)[0];
  return LANGUAGES.includes(base) ? base : null;
}

// The configured language when it is one of the four; else the first preferred system language
// when its base is one of them (only the first counts); else English.
export function consentLanguage(configured, systemLanguages) {
  if (typeof configured === "string" && LANGUAGES.includes(configured)) return configured;
  const first = Array.isArray(systemLanguages) ? systemLanguages[0] : undefined;
  return baseLanguage(first) ?? "en";
}

export function textsFor(language) {
  return CONSENT_TEXTS[language] ?? CONSENT_TEXTS.en;
}

// The answer for a button: the box counts only when recording, and copy carries the notice in
// the dialog's own language. An unknown choice gives no answer.
export function answerFor(choice, dontAskChecked, language) {
  if (!CHOICES.includes(choice)) return null;
  const answer = { choice, dont_ask_again: choice !== "cancel" && dontAskChecked === true };
  if (choice === "copy") answer.notice = textsFor(language).notice;
  return answer;
}

// Only Escape answers (with cancel); Return and every other key do nothing.
export function keyAction(key) {
  return key === "Escape" ? "cancel" : null;
}
