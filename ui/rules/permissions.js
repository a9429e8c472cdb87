// The two permissions as the welcome and doctor windows show them, and what their buttons do.
import { PERMISSION_TEXTS } from "../strings/permissions.js";
import { consentLanguage } from "./consent.js";

export const MIC_STATES = Object.freeze(["granted", "never_asked", "denied", "restricted", "unknown"]);
export const SCREEN_STATES = Object.freeze(["granted", "never_asked", "requested", "unknown"]);
const WHICH = ["microphone", "screen"];

export function permissionsLanguage(configured, systemLanguages) {
  return consentLanguage(configured, systemLanguages);
}

export function textsFor(language) {
  return PERMISSION_TEXTS[language] ?? PERMISSION_TEXTS.en;
}

// The shell could not reach the sound server: nothing could be asked, so neither permission is
// known, and neither may read as the person's refusal.
export function serverAway(perm) {
  return perm !== null && typeof perm === "object" && perm.sound_server_away === true;
}

// The state word of one permission; anything the page does not know counts as unknown.
export function stateOf(perm, which) {
  if (serverAway(perm)) return "unknown";
  const known = which === "microphone" ? MIC_STATES : SCREEN_STATES;
  const word = perm !== null && typeof perm === "object" ? perm[which] : undefined;
  return known.includes(word) ? word : "unknown";
}

export function actionsFor(which, state) {
  if (which === "microphone") {
    return { never_asked: ["ask"], denied: ["settings", "check"], unknown: ["check"] }[state] ?? [];
  }
  return { never_asked: ["ask"], requested: ["settings", "reopen", "again"], unknown: ["check"] }[state] ?? [];
}

// What a button sends, as a list of steps; `then` runs only when the permission is still missing
// after the request (the system may answer an old question without showing any dialog).
export function planFor(action, which) {
  switch (action) {
    case "ask":
      return { busy: true, command: "permissions_request", args: { which } };
    case "again":
      return {
        busy: true,
        command: "permissions_request",
        args: { which },
        ifMissing: { notice: "asked_again", failNotice: "asked_again_no_settings", command: "permissions_open_settings", args: { which } },
      };
    case "settings":
      return { busy: false, command: "permissions_open_settings", args: { which }, notice: "opened_settings", failNotice: "no_settings" };
    case "reopen":
      return { busy: false, command: "app_reopen", args: undefined };
    case "check":
      return { busy: true, command: "permissions_status", args: undefined };
    default:
      return null;
  }
}

export function stillMissing(perm, which) {
  return stateOf(perm, which) !== "granted";
}

// Opens the sound settings; the notice says whether they opened. The shell refuses when no program
// could show them, and the person is then told where to look.
async function openSettings(step, which, invoke) {
  try {
    await invoke(step.command, step.args);
    return { which, id: step.notice };
  } catch {
    return { which, id: step.failNotice };
  }
}

// Carries out one button press through `invoke`. Errors of a request are swallowed: the shell
// shows its own alert and the next poll shows the state. Answers {perm} when a new state came back
// and {notice} when a notice is to be shown.
export async function runAction(action, which, invoke) {
  const plan = planFor(action, which);
  const out = {};
  if (!plan) return out;
  if (plan.command === "permissions_open_settings") {
    out.notice = await openSettings(plan, which, invoke);
    return out;
  }
  let answered = false;
  try {
    const answer = plan.args === undefined ? await invoke(plan.command) : await invoke(plan.command, plan.args);
    if (plan.command === "permissions_request" || plan.command === "permissions_status") {
      out.perm = answer !== null && typeof answer === "object" ? answer : null;
    }
    answered = true;
  } catch {
    /* the shell has shown its own alert */
  }
  if (plan.ifMissing && (!answered || stillMissing(out.perm, which))) out.notice = await openSettings(plan.ifMissing, which, invoke);
  return out;
}

// The permissions section as data. The done line says that recording can start, so it needs the
// speech models ready as well as both permissions.
export function view(perm, busy, notice, language = "en", modelsReady = false) {
  const t = textsFor(language);
  const away = serverAway(perm);
  const rows = WHICH.map((which) => {
    const state = stateOf(perm, which);
    const buttons = actionsFor(which, state).map((action) => {
      let label = action === "ask" ? t.actions[`ask_${which}`] : t.actions[action];
      if (busy === which && (action === "ask" || action === "again")) label = t.actions.asking;
      return { action, label, primary: action === "ask" || action === "reopen", disabled: busy !== null && busy !== undefined };
    });
    const showNotice = notice && notice.which === which && state !== "granted" && t.notices[notice.id] !== undefined;
    return {
      which,
      name: t.names[which],
      state,
      stateText: away ? t.server_away.state : t.states[state],
      ok: state === "granted",
      // Not a verdict on the permission: the row is shown as a question still open, not as a fault.
      away,
      why: t.why[which],
      help: away ? t.server_away.help : (t.help[which][state] ?? t.help[which].unknown),
      buttons,
      notice: showNotice ? t.notices[notice.id] : null,
    };
  });
  const allGranted = rows.every((r) => r.ok);
  return { heading: t.heading, intro: t.intro, rows, done: allGranted && modelsReady === true ? t.done : null };
}

// The doctor window's two lines, always in English.
export function doctorLines(perm) {
  const t = textsFor("en");
  return WHICH.map((which) => {
    const state = stateOf(perm, which);
    const detail = serverAway(perm) ? t.server_away.state : t.states[state];
    return { ok: state === "granted", mark: state === "granted" ? "✓" : "✗", id: t.names[which], detail };
  });
}

export function needsGuide(perm) {
  return WHICH.some((which) => stateOf(perm, which) !== "granted");
}
