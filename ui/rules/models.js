// What the welcome window shows of the speech models, decided from the shell's answers alone.
import { MODEL_TEXTS } from "../strings/models.js";

const DONE = ["done", "present", "ready", "verified"];
// "retrying": the engine could not reach the server and tries again after a pause.
const RUNNING = ["downloading", "verifying", "extracting", "queued", "retrying"];

export function textsFor(language) {
  return MODEL_TEXTS[language] ?? MODEL_TEXTS.en;
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function isFailed(record) {
  return record.state === "error" || record.state === "failed" || (record.error_kind !== undefined && record.error_kind !== null);
}

function finite(n) {
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

// Decimal units: from 1e9 bytes GB with one decimal, below that whole MB.
export function formatBytes(n) {
  const bytes = typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0;
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e8) / 10).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

// The first whole or one-decimal figure followed by " GB" in the engine's message.
export function neededFrom(message) {
  if (typeof message !== "string") return null;
  const m = /(?<![\d.])(\d+(?:\.\d)?) GB/.exec(message);
  return m ? `${m[1]} GB` : null;
}

function errorGroup(kind) {
  switch (kind) {
    case "disk_full":
    case "no_space":
      return "disk_full";
    case "network_error":
    case "network":
    case "unreachable":
      return "network";
    case "download_unavailable":
      return "unavailable";
    case "download_damaged":
    case "checksum":
      return "damaged";
    case "canceled":
      return "canceled";
    default:
      return "other";
  }
}

export function errorText(kind, message, texts = textsFor("en")) {
  const group = errorGroup(kind);
  if (group === "disk_full") {
    const gb = neededFrom(message);
    return gb ? texts.errors.amount.replace("{gb}", gb) : texts.errors.disk_full;
  }
  return texts.errors[group];
}

function records(progress) {
  return isObject(progress) ? Object.values(progress).filter(isObject) : [];
}

// Floor of done × 100 / total over the records that know their total; a running record without
// a total leaves the percentage unknown (null).
export function percentOf(progress) {
  let done = 0;
  let total = 0;
  for (const r of records(progress)) {
    const t = finite(r.bytes_total);
    if (t > 0) {
      done += Math.min(Math.max(finite(r.bytes_done), 0), t);
      total += t;
    } else if (RUNNING.includes(r.state)) {
      return null;
    }
  }
  if (total === 0) return null;
  return Math.floor((done * 100) / total);
}

// The intro names as many models as the list holds (a catalog may add one); without a list, or
// with fewer than two, it gives no number.
export function introFor(count, texts = textsFor("en")) {
  if (!Number.isInteger(count) || count < 2) return texts.introUncounted;
  return texts.intro.replace("{count}", texts.counts[count - 2] ?? String(count));
}

export function downloadLabel(state, texts = textsFor("en")) {
  if (state === "failed") return texts.actions.retry;
  if (state === "canceled") return texts.actions.resume;
  return texts.actions.download;
}

function rowFor(model, record, texts) {
  let key;
  if (record && RUNNING.includes(record.state)) key = record.state;
  else if (model.present === true || (record && DONE.includes(record.state))) key = "present";
  else if (model.state === "damaged") key = "damaged";
  else key = "missing";
  const size = finite(model.download_bytes) > 0 ? model.download_bytes : record ? finite(record.bytes_total) : 0;
  const name = (typeof model.name === "string" && Object.hasOwn(texts.names, model.name) && texts.names[model.name]) || texts.unknownName;
  let stateText = texts.rows[key];
  if (key === "downloading" && record && finite(record.bytes_total) > 0) {
    const pct = Math.floor((Math.min(Math.max(finite(record.bytes_done), 0), record.bytes_total) * 100) / record.bytes_total);
    stateText += ` ${pct}%`;
  }
  return { key, name, sizeText: size > 0 ? formatBytes(size) : null, stateText, ok: key === "present" };
}

// The models section as data. `last` is {status, progress} as the page keeps them.
export function view(last, language = "en") {
  const texts = textsFor(language);
  const status = last && isObject(last.status) ? last.status : null;
  const models = status && Array.isArray(status.models) ? status.models.filter(isObject) : null;
  const progress = last && isObject(last.progress) ? last.progress : {};
  const recs = records(progress);
  const out = {
    intro: introFor(models ? models.length : null, texts),
    state: "unknown",
    percent: null,
    progressText: null,
    sizeText: null,
    error: null,
    canCancel: false,
    canDownload: false,
    rows: [],
  };
  if (models) {
    out.rows = models.map((m) => rowFor(m, typeof m.name === "string" && isObject(progress[m.name]) ? progress[m.name] : null, texts));
  }
  if (!models && recs.length === 0) {
    out.summary = texts.summary.unknown;
    return out;
  }
  if (recs.some((r) => RUNNING.includes(r.state))) {
    out.state = "downloading";
    out.percent = percentOf(progress);
    let done = 0;
    let total = 0;
    for (const r of recs) {
      const t = finite(r.bytes_total);
      if (t > 0) {
        total += t;
        done += Math.min(Math.max(finite(r.bytes_done), 0), t);
      }
    }
    if (total > 0) out.progressText = `${formatBytes(done)}${texts.of}${formatBytes(total)}`;
    // Said while the engine keeps trying, not only once it gives up minutes later.
    if (recs.some((r) => r.state === "retrying")) out.error = texts.summary.retrying;
    out.canCancel = true;
  } else if (models && models.length > 0 && models.every((m) => m.present === true)) {
    out.state = "ready";
    out.percent = 100;
  } else {
    const missingBytes = (models || []).filter((m) => m.present !== true).reduce((sum, m) => sum + Math.max(finite(m.download_bytes), 0), 0);
    if (missingBytes > 0) out.sizeText = texts.size.replace("{total}", formatBytes(missingBytes));
    const failed = recs.find(isFailed);
    if (failed) {
      out.state = "failed";
      out.error = errorText(failed.error_kind ?? failed.state, failed.message, texts);
    } else if (recs.some((r) => r.state === "canceled")) {
      out.state = "canceled";
    } else {
      out.state = "missing";
    }
    out.canDownload = true;
  }
  out.summary = texts.summary[out.state];
  out.downloadLabel = downloadLabel(out.state, texts);
  return out;
}
