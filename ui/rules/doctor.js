// What the doctor window shows and copies. The report and the usage summary carry no meeting
// text, no name, no folder and no key: only check results and numbers.
export const NO_CHECKS_TEXT = "Doctor did not report any checks.";
export const NOT_AVAILABLE_TEXT = "Doctor is not available yet. This check arrives in a later version.";
export const NOT_RUN_TEXT = "Doctor did not run.";
export const PERMISSIONS_HEADING = "Permissions as seen by Quillon";

export const CHECK_NAMES = Object.freeze({
  macos: "Operating system",
  engine: "Quillon engine",
  recorder: "Recorder",
  recordings_dir: "Recordings folder",
  summaries: "Summaries (start-up check)",
  cleanup: "Cleanup of temporary files",
  model_vad: "Voice detector model",
  model_segmentation: "Speaker boundaries model",
  model_speakers: "Speaker recognition model",
  model_whisper: "Speech-to-text model (Whisper)",
  model_parakeet: "Speech-to-text model (Parakeet)",
});

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function clean(text) {
  return (typeof text === "string" ? text : "").replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, " ").trim();
}

export function viewOf(answer) {
  const checks = isObject(answer) && Array.isArray(answer.checks) ? answer.checks.filter(isObject) : [];
  const lines = checks.map((c) => {
    const id = clean(c.id) || "check";
    const ok = c.ok === true;
    return { ok, mark: ok ? "✓" : "✗", id: Object.hasOwn(CHECK_NAMES, id) ? CHECK_NAMES[id] : id, detail: clean(c.detail) };
  });
  const usage = isObject(answer) && isObject(answer.usage) ? answer.usage : null;
  if (lines.length === 0) return { state: "empty", title: "Doctor", body: NO_CHECKS_TEXT, lines, usage };
  const allOk = lines.every((l) => l.ok) && answer.ok !== false;
  return { state: allOk ? "ok" : "attention", title: allOk ? "All checks passed" : "Quillon needs attention", body: null, lines, usage };
}

export function lineText(line) {
  return line.detail ? `${line.mark} ${line.id} — ${line.detail}` : `${line.mark} ${line.id}`;
}

export function isNotAvailable(error) {
  return isObject(error) && error.kind === "not_implemented";
}

export function failureBody(error) {
  if (isNotAvailable(error)) return NOT_AVAILABLE_TEXT;
  const message = isObject(error) && typeof error.message === "string" ? clean(error.message) : "";
  return message || NOT_RUN_TEXT;
}

function versionOf(version) {
  return clean(version) || "dev";
}

export function reportText(version, view, permissionLines = []) {
  const out = [`Quillon ${versionOf(version)} — ${view.title}`, ...view.lines.map(lineText)];
  if (permissionLines.length > 0) out.push(`${PERMISSIONS_HEADING}:`, ...permissionLines.map(lineText));
  return out.join("\n");
}

function count(n) {
  return typeof n === "number" && Number.isFinite(n) && n >= 0 ? n : 0;
}

// One decimal, without trailing zeros: 12.25 → 12.3, 5.0 → 5.
function decimal(n) {
  return String(Math.round(count(n) * 10) / 10);
}

function counts(table) {
  if (!isObject(table)) return "none";
  const entries = Object.entries(table)
    .filter(([k, v]) => /^[a-z_]{1,32}$/.test(k) && typeof v === "number" && Number.isFinite(v) && v > 0)
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return entries.length === 0 ? "none" : entries.map(([k, v]) => `${k} ${v}`).join(", ");
}

export function usageText(version, usage) {
  const u = isObject(usage) ? usage : {};
  return [
    `Quillon ${versionOf(version)} — usage summary (numbers only)`,
    `Sessions: ${count(u.sessions)} (${count(u.last_7_days)} in the last 7 days)`,
    `Recorded audio: ${decimal(u.audio_minutes)} min in total, longest ${decimal(u.longest_minutes)} min`,
    `Processing: median ${decimal(u.median_processing_seconds)} s, longest ${decimal(u.max_processing_seconds)} s, ${count(u.retried)} needed a retry`,
    `Jobs: ${counts(u.states)}`,
    `Languages: ${counts(u.languages)}`,
    `Errors: ${counts(u.errors)}`,
  ].join("\n");
}
