// The pages' pure modules: every decision and text that does not need a browser.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { invoke, normalizeError } from "../lib/bridge.js";
import * as about from "../rules/about.js";
import * as choice from "../rules/choice.js";
import * as consent from "../rules/consent.js";
import * as doctor from "../rules/doctor.js";
import * as models from "../rules/models.js";
import * as permissions from "../rules/permissions.js";
import * as retry from "../rules/retry.js";
import * as settings from "../rules/settings.js";
import { CONSENT_TEXTS } from "../strings/consent.js";
import { MODEL_TEXTS } from "../strings/models.js";
import { PERMISSION_TEXTS } from "../strings/permissions.js";

function shape(v) {
  if (v === null || typeof v !== "object") return typeof v;
  return Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])]));
}

describe("texts", () => {
  test("every language has every key of English, and no empty text", () => {
    for (const [name, table] of Object.entries({ CONSENT_TEXTS, MODEL_TEXTS, PERMISSION_TEXTS })) {
      assert.deepEqual(Object.keys(table).sort(), ["en", "es", "fr", "it"], name);
      for (const lang of ["it", "es", "fr"]) assert.deepEqual(shape(table[lang]), shape(table.en), `${name}.${lang}`);
      const walk = (v, path) => {
        if (typeof v === "string") assert.notEqual(v.trim(), "", path);
        else for (const [k, x] of Object.entries(v)) walk(x, `${path}.${k}`);
      };
      walk(table, name);
    }
  });
});

// What a person reads on Linux names this computer, the desktop's sound settings, the login keyring
// and the file manager, never the Mac's places, in any of the four languages. Read from the real
// sources: every string the pages carry (their catalogs and scripts) and every string literal of
// the shell (tray, notifications, dialogs), the capture program (warnings, refusals) and the engine
// (doctor, tools). Each row: the words, and what they name.
const MAC_WORDS = [
  [/\bmacOS\b|\bMacOS\b/, "the Mac's system"],
  [/\bMac\b/, "the Mac"],
  [/System Settings|Impostazioni di Sistema|Ajustes del Sistema|Réglages Système/, "System Settings"],
  [/Privacy & Security|Privacy e sicurezza|Privacidad y seguridad|Confidentialité et sécurité/, "its privacy pane"],
  [/Screen & System Audio|schermo e audio|pantalla y audio|l’écran et de l’audio/, "its screen recording pane"],
  [/Login Items|Sound > Input/, "its other panes"],
  [/\bKeychain\b|Portachiavi|Llavero|Trousseau/, "the Keychain"],
  [/\bFinder\b/, "the Finder"],
  [/profile of this|profilo di questo|perfil de este|profil de cet/, "its configuration profiles"],
  [/\blogin items?\b/i, "its login items"],
];

const ROOT = fileURLToPath(new URL("../../", import.meta.url));

// The string literals of a C++ or JavaScript source, comments left out.
function literals(source) {
  const out = [];
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === "/" && source[i + 1] === "/") {
      i = source.indexOf("\n", i);
      if (i < 0) break;
    } else if (c === "/" && source[i + 1] === "*") {
      i = source.indexOf("*/", i + 2) + 1;
      if (i <= 0) break;
    } else if (c === "R" && source.startsWith('R"(', i)) {
      const end = source.indexOf(')"', i + 3);
      out.push(source.slice(i + 3, end));
      i = end + 1;
    } else if (c === '"' || c === "`" || (c === "'" && /[\s(,:=[{?]/.test(source[i - 1] ?? " "))) {
      let j = i + 1;
      while (j < source.length && source[j] !== c && source[j] !== "\n") j += source[j] === "\\" ? 2 : 1;
      out.push(source.slice(i + 1, j));
      i = j;
    }
  }
  return out;
}

function sources(folder, keep) {
  return readdirSync(join(ROOT, folder), { recursive: true })
    .map((name) => join(folder, name))
    .filter((path) => keep(path) && statSync(join(ROOT, path)).isFile());
}

describe("Linux texts", () => {
  const catalogs = { CONSENT_TEXTS, MODEL_TEXTS, PERMISSION_TEXTS, SETTINGS: settings.TEXTS, CHECKS: doctor.CHECK_NAMES };
  const texts = [];
  const walk = (v, where) => {
    if (typeof v === "string") texts.push([where, v]);
    else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(x, `${where}.${k}`);
  };
  for (const [name, table] of Object.entries(catalogs)) walk(table, name);
  walk(about.header("1.0"), "about.header");
  texts.push(["about.noticeLine", about.noticeLine()]);
  const pages = sources("ui", (p) => /\.(js|html)$/.test(p) && !p.startsWith("ui/test/"));
  const programs = ["shell", "capture", "engine"].flatMap((folder) =>
    sources(folder, (p) => /\.(cpp|h)$/.test(p) && !/_test\.cpp$|testutil/.test(p)),
  );
  for (const path of [...pages, ...programs]) {
    for (const text of literals(readFileSync(join(ROOT, path), "utf8"))) texts.push([path, text]);
  }

  test("the sources are read", () => {
    assert.ok(pages.includes("ui/welcome.js") && programs.includes("capture/watchers.cpp"), "sources found");
    const read = (needle) => texts.some(([, t]) => t.includes(needle));
    // A text of each kind, so that a reader that lost its way cannot pass for a clean one.
    for (const needle of [
      "Quillon needs two permissions from this computer.",
      "Registrazione dell'audio di sistema",
      "The computer went to sleep. The audio recorded until now was kept.",
      "under Input.",
      "Could not write to the login keyring.",
      "Local meeting recorder and transcriber for Linux.",
    ]) {
      assert.ok(read(needle), needle);
    }
  });

  for (const [words, what] of MAC_WORDS) {
    test(`no text names ${what}`, () => {
      const found = texts.filter(([, t]) => words.test(t)).map(([where, t]) => `${where}: ${t}`);
      assert.deepEqual(found, []);
    });
  }

  test("the places a person is sent to are this computer's", () => {
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = PERMISSION_TEXTS[lang];
      // The button opens the desktop's sound settings, and the help of a refused microphone says so.
      assert.match(t.actions.settings, /sound|audio|sonido|son/, lang);
      assert.match(t.help.microphone.denied, /sound settings|impostazioni audio|ajustes de sonido|paramètres du son/, lang);
    }
    assert.match(settings.TEXTS.keyWhere, /login keyring/);
    assert.equal(doctor.CHECK_NAMES.macos, "Operating system");
  });
});

describe("bridge", () => {
  test("outside the shell every command rejects with no_shell, never throwing", async () => {
    delete globalThis.__QUILLON_INTERNALS__;
    const pending = invoke("app_info");
    await assert.rejects(pending, { kind: "no_shell", message: "This window is not running inside Quillon." });
    globalThis.__QUILLON_INTERNALS__ = { invoke: 3 };
    await assert.rejects(invoke("app_info"), { kind: "no_shell" });
  });

  test("rejections and synchronous throws reach the page as {kind, message}", async () => {
    const calls = [];
    globalThis.__QUILLON_INTERNALS__ = {
      invoke(command, args) {
        calls.push([command, args]);
        if (command === "throws") throw new Error("boom");
        if (command === "ok") return Promise.resolve({ version: "1" });
        return Promise.reject(args.reason);
      },
    };
    assert.deepEqual(await invoke("ok"), { version: "1" });
    await assert.rejects(invoke("throws"), { kind: "error", message: "boom" });
    await assert.rejects(invoke("r", { reason: { kind: "not_allowed", message: "This window cannot do that." } }), {
      kind: "not_allowed",
      message: "This window cannot do that.",
    });
    assert.deepEqual(calls[0], ["ok", {}]);
    delete globalThis.__QUILLON_INTERNALS__;
  });

  test("normalizeError", () => {
    const cases = [
      ["command x not found", { kind: "error", message: "command x not found" }],
      [42, { kind: "error", message: "Something went wrong." }],
      [null, { kind: "error", message: "Something went wrong." }],
      [{ kind: 3, message: "x" }, { kind: "error", message: "x" }],
      [{ kind: "timeout", message: "The recorder did not answer in time." }, { kind: "timeout", message: "The recorder did not answer in time." }],
      [{ kind: "timeout" }, { kind: "error", message: "Something went wrong." }],
    ];
    for (const [input, expected] of cases) assert.deepEqual(normalizeError(input), expected, JSON.stringify(input));
  });
});

describe("language rule", () => {
  test("baseLanguage and consentLanguage", () => {
    assert.equal(consent.baseLanguage("it-IT"), "it");
    assert.equal(consent.baseLanguage("es_MX"), "es");
    assert.equal(consent.baseLanguage(" EN "), "en");
    assert.equal(consent.baseLanguage("de-DE"), null);
    assert.equal(consent.baseLanguage(undefined), null);
    const cases = [
      [null, ["de-DE", "fr-FR"], "en"], // only the first system language counts
      ["es", ["fr-FR"], "es"],
      ["xx", ["it_IT"], "it"],
      [null, ["es-ES"], "es"],
      [null, [], "en"],
      [undefined, undefined, "en"],
    ];
    for (const [configured, system, expected] of cases) assert.equal(consent.consentLanguage(configured, system), expected);
  });
});

describe("consent", () => {
  test("the box counts only when recording, and copy carries the notice in the dialog's language", () => {
    assert.deepEqual(consent.answerFor("cancel", true, "en"), { choice: "cancel", dont_ask_again: false });
    assert.deepEqual(consent.answerFor("record", true, "en"), { choice: "record", dont_ask_again: true });
    const copy = consent.answerFor("copy", false, "es");
    assert.equal(copy.notice, CONSENT_TEXTS.es.notice);
    assert.ok(copy.notice.startsWith("Estoy grabando esta reunión"));
    assert.equal(consent.answerFor("delete", true, "en"), null);
    assert.ok(new TextEncoder().encode(CONSENT_TEXTS.fr.notice).length <= 2000);
  });
  test("only Escape answers", () => {
    assert.equal(consent.keyAction("Escape"), "cancel");
    assert.equal(consent.keyAction("Enter"), null);
    assert.equal(consent.keyAction(" "), null);
  });
});

describe("models", () => {
  test("formatBytes, neededFrom, errorText", () => {
    const sizes = [[0, "0 MB"], [-5, "0 MB"], [NaN, "0 MB"], [4.6e8, "460 MB"], [1e9, "1.0 GB"], [1.549e9, "1.5 GB"], [999_999_999, "1000 MB"]];
    for (const [n, text] of sizes) assert.equal(models.formatBytes(n), text, String(n));
    assert.equal(models.neededFrom("Not enough free space: 1.2 GB needed"), "1.2 GB");
    assert.equal(models.neededFrom("Not enough free space: 12 GB needed"), "12 GB");
    assert.equal(models.neededFrom("Not enough free space: 1.25 GB needed"), null);
    assert.equal(models.neededFrom("no figure"), null);
    const t = models.textsFor("en");
    assert.equal(models.errorText("no_space", "Not enough free space: 1.2 GB needed"), "There is not enough free space on the disk: 1.2 GB are needed.");
    assert.equal(models.errorText("disk_full", "full"), t.errors.disk_full);
    assert.equal(models.errorText("unreachable", ""), t.errors.network);
    assert.equal(models.errorText("checksum", ""), t.errors.damaged);
    assert.equal(models.errorText("download_unavailable", ""), t.errors.unavailable);
    assert.equal(models.errorText("whatever", ""), t.errors.other);
  });

  test("the intro counts the models of the list, in each language", () => {
    const list = (n) => ({ status: { models: Array.from({ length: n }, (_, i) => ({ name: `m${i}`, present: false })) }, progress: {} });
    const counted = [
      ["en", 4, "Quillon needs four speech models."],
      ["en", 5, "Quillon needs five speech models."],
      ["it", 4, "Quillon ha bisogno di quattro modelli vocali."],
      ["it", 5, "Quillon ha bisogno di cinque modelli vocali."],
      ["es", 4, "Quillon necesita cuatro modelos de voz."],
      ["es", 5, "Quillon necesita cinco modelos de voz."],
      ["fr", 4, "Quillon a besoin de quatre modèles vocaux."],
      ["fr", 5, "Quillon a besoin de cinq modèles vocaux."],
      ["en", 12, "Quillon needs 12 speech models."],
    ];
    for (const [lang, n, words] of counted) assert.ok(models.view(list(n), lang).intro.includes(words), `${lang} ${n}`);
    // No list yet (or a list too short to count): no number at all.
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = models.textsFor(lang);
      assert.equal(models.view({ status: null, progress: {} }, lang).intro, t.introUncounted, lang);
      assert.equal(models.view(list(1), lang).intro, t.introUncounted, lang);
      assert.doesNotMatch(t.introUncounted, /\{count\}|\d/, lang);
    }
  });

  test("a network failure does not claim that a connection was made", () => {
    const network = {
      en: "Quillon could not reach the download server, or the connection dropped. Check the internet connection and try again.",
      it: "Quillon non è riuscito a raggiungere il server di download, oppure la connessione si è interrotta. Controlla la connessione a internet e riprova.",
      es: "Quillon no pudo llegar al servidor de descarga, o se cortó la conexión. Comprueba la conexión a internet e inténtalo de nuevo.",
      fr: "Quillon n’a pas pu joindre le serveur de téléchargement, ou la connexion a été coupée. Vérifiez la connexion internet et réessayez.",
    };
    for (const [lang, text] of Object.entries(network)) {
      // A first start offline fails this way before a single byte came.
      const failed = models.view({ status: { models: [{ name: "campplus", present: false }] }, progress: { campplus: { state: "failed", error_kind: "network_error" } } }, lang);
      assert.equal(failed.error, text, lang);
    }
  });

  test("percentOf", () => {
    assert.equal(models.percentOf({ a: { state: "downloading", bytes_done: 50, bytes_total: 100 }, b: { state: "done", bytes_done: 300, bytes_total: 300 } }), 87);
    assert.equal(models.percentOf({ a: { state: "downloading", bytes_done: 50 } }), null);
    assert.equal(models.percentOf({ a: { state: "downloading", bytes_done: 500, bytes_total: 100 } }), 100);
    assert.equal(models.percentOf({}), null);
  });

  const model = (name, present, bytes) => ({ name, present, state: present ? "present" : "missing", download_bytes: bytes, size_bytes: bytes });
  const four = [model("silero-vad", true, 2e6), model("pyannote-seg-3-0", true, 6e6), model("campplus", true, 3e7), model("whisper-large-v3-turbo-q5_0", false, 5.74e8)];

  test("the model section's states", () => {
    const missing = models.view({ status: { models: four, downloading: false }, progress: {} });
    assert.equal(missing.state, "missing");
    assert.equal(missing.sizeText, "Download size: 574 MB. You also need that much free space while it works.");
    assert.equal(missing.downloadLabel, "Download models");
    assert.deepEqual(missing.rows.map((r) => r.key), ["present", "present", "present", "missing"]);
    assert.equal(missing.rows[3].name, "Speech to text (Whisper)");

    const noTotal = models.view({ status: { models: four }, progress: { "whisper-large-v3-turbo-q5_0": { state: "downloading", bytes_done: 10 } } });
    assert.equal(noTotal.state, "downloading");
    assert.equal(noTotal.percent, null);
    assert.equal(noTotal.progressText, null);
    assert.ok(noTotal.canCancel && !noTotal.canDownload);

    const running = models.view({ status: { models: four }, progress: { "whisper-large-v3-turbo-q5_0": { state: "downloading", bytes_done: 2.87e8, bytes_total: 5.74e8 } } });
    assert.equal(running.percent, 50);
    assert.equal(running.progressText, "287 MB of 574 MB");
    assert.equal(running.rows[3].stateText, "Downloading 50%");

    // The server cannot be reached and the engine tries again: still a running download that
    // can be canceled, with the reason in words, not the failure's "Try again".
    const retrying = { state: "retrying", bytes_done: 0, bytes_total: 5.74e8, error_kind: "network_error", message: "The download could not be completed: check the internet connection and try again" };
    const waiting = models.view({ status: { models: four }, progress: { "whisper-large-v3-turbo-q5_0": retrying } });
    assert.deepEqual([waiting.state, waiting.percent, waiting.canCancel, waiting.canDownload], ["downloading", 0, true, false]);
    assert.equal(waiting.error, "The download server cannot be reached. Quillon keeps trying; check the internet connection.");
    assert.equal(waiting.rows[3].stateText, "Cannot connect, trying again");
    assert.equal(models.view({ status: { models: four }, progress: { w: retrying } }, "it").error, models.textsFor("it").summary.retrying);
    assert.equal(running.error, null);

    const failed = models.view({ status: { models: four }, progress: { w: { state: "failed", error_kind: "no_space", message: "Not enough free space: 1.2 GB needed" } } });
    assert.equal(failed.state, "failed");
    assert.equal(failed.error, "There is not enough free space on the disk: 1.2 GB are needed.");
    assert.equal(failed.downloadLabel, "Try again");

    const canceled = models.view({ status: { models: four }, progress: { w: { state: "canceled" } } });
    assert.equal(canceled.state, "canceled");
    assert.equal(canceled.downloadLabel, "Resume");

    const ready = models.view({ status: { models: four.map((m) => ({ ...m, present: true })) }, progress: {} });
    assert.deepEqual([ready.state, ready.percent, ready.canDownload], ["ready", 100, false]);

    assert.equal(models.view({ status: null, progress: {} }).state, "unknown");
    const other = models.view({ status: { models: [model("mystery", false, 0)] }, progress: {} }, "fr");
    assert.equal(other.rows[0].name, "Modèle vocal");
    assert.equal(other.downloadLabel, "Télécharger les modèles");
    assert.equal(other.sizeText, null);
  });
});

describe("permissions", () => {
  const labels = (row) => row.buttons.map((b) => b.label);
  test("buttons and texts by state", () => {
    const v = permissions.view({ microphone: "restricted", screen: "requested" }, null, null, "en");
    assert.deepEqual(labels(v.rows[0]), []);
    assert.match(v.rows[0].help, /^A rule set up on this computer keeps Quillon from the sound server/);
    assert.deepEqual(labels(v.rows[1]), ["Open sound settings", "Reopen Quillon", "Ask again"]);
    assert.deepEqual(v.rows[1].buttons.map((b) => b.primary), [false, true, false]);
    assert.equal(v.done, null);

    const odd = permissions.view({ microphone: "granted", screen: "denied" }, null, null, "en");
    assert.equal(odd.rows[1].stateText, "Unknown");
    assert.deepEqual(labels(odd.rows[1]), ["Check again"]);

    const busy = permissions.view({ microphone: "never_asked", screen: "never_asked" }, "microphone", null, "es");
    assert.deepEqual(labels(busy.rows[0]), ["Esperando a este ordenador…"]);
    assert.deepEqual(labels(busy.rows[1]), ["Permitir el audio del sistema…"]);
    assert.ok(busy.rows.every((r) => r.buttons.every((b) => b.disabled)));

    const granted = { microphone: "granted", screen: "granted" };
    const done = permissions.view(granted, null, { which: "screen", id: "asked_again" }, "en", true);
    assert.equal(done.done, "Everything is ready. You can close this window and record from the Quillon menu.");
    assert.equal(done.rows[1].notice, null);
    // The done line promises a recording: never while the models are missing, downloading or failed.
    for (const [perm, modelsReady] of [
      [granted, false],
      [granted, undefined],
      [{ microphone: "granted", screen: "requested" }, true],
    ]) {
      assert.equal(permissions.view(perm, null, null, "en", modelsReady).done, null, JSON.stringify([perm, modelsReady]));
    }
    assert.equal(permissions.view(null, null, null, "en").rows[0].stateText, "Unknown");
  });

  // A shell that could not reach the sound server has asked nobody: whatever the line said of the
  // grants, no row reads as a refusal, each names the sound server and offers Check again.
  test("a sound server that is away is never told as a refusal, in each language", () => {
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = PERMISSION_TEXTS[lang];
      for (const perm of [
        { microphone: "denied", screen: "never_asked", sound_server_away: true },
        { microphone: "unknown", screen: "requested", sound_server_away: true },
      ]) {
        const v = permissions.view(perm, null, null, lang);
        for (const row of v.rows) {
          assert.equal(row.state, "unknown", `${lang} ${row.which}`);
          assert.equal(row.stateText, t.server_away.state);
          assert.equal(row.help, t.server_away.help);
          assert.deepEqual(labels(row), [t.actions.check]);
          assert.ok(![t.states.denied, t.help.microphone.denied].some((x) => row.stateText === x || row.help === x));
        }
      }
    }
    assert.deepEqual(
      permissions.doctorLines({ microphone: "denied", screen: "never_asked", sound_server_away: true }).map((l) => l.detail),
      ["No sound server", "No sound server"],
    );
    // Back: the rows follow the answer again.
    const back = permissions.view({ microphone: "granted", screen: "granted", sound_server_away: false }, null, null, "en");
    assert.deepEqual(back.rows.map((r) => r.stateText), ["Allowed", "Allowed"]);
  });

  test("ask again opens the settings pane when the permission is still missing", async () => {
    const calls = [];
    const fake = async (command, args) => {
      calls.push([command, args]);
      return command === "permissions_request" ? { microphone: "granted", screen: "requested" } : null;
    };
    const out = await permissions.runAction("again", "screen", fake);
    assert.deepEqual(calls, [
      ["permissions_request", { which: "screen" }],
      ["permissions_open_settings", { which: "screen" }],
    ]);
    assert.deepEqual(out.notice, { which: "screen", id: "asked_again" });
    assert.equal(out.perm.screen, "requested");

    calls.length = 0;
    const granted = await permissions.runAction("again", "screen", async (c, a) => (calls.push([c, a]), { screen: "granted" }));
    assert.equal(calls.length, 1);
    assert.equal(granted.notice, undefined);

    calls.length = 0;
    await permissions.runAction("reopen", "screen", async (c, a) => calls.push([c, a]));
    assert.deepEqual(calls, [["app_reopen", undefined]]);
    const failing = await permissions.runAction("ask", "microphone", async () => Promise.reject({ kind: "internal", message: "x" }));
    assert.deepEqual(failing, {});
  });

  test("sound settings that do not open are said, in each language, with where to find them", async () => {
    const refuse = { kind: "no_sound_settings", message: "Quillon could not open the sound settings." };
    const script = (answers) => {
      const calls = [];
      const invoke = async (command, args) => {
        calls.push(command);
        const a = answers[command];
        if (a instanceof Error || (a && a.kind)) throw a;
        return a;
      };
      return { calls, invoke };
    };
    const still = { microphone: "denied", screen: "requested" };
    const cases = [
      ["settings opened", "settings", { permissions_open_settings: null }, "opened_settings"],
      ["settings refused", "settings", { permissions_open_settings: refuse }, "no_settings"],
      ["asked again, settings opened", "again", { permissions_request: still, permissions_open_settings: null }, "asked_again"],
      ["asked again, settings refused", "again", { permissions_request: still, permissions_open_settings: refuse }, "asked_again_no_settings"],
      ["request failed, settings refused", "again", { permissions_request: refuse, permissions_open_settings: refuse }, "asked_again_no_settings"],
    ];
    for (const [name, action, answers, notice] of cases) {
      const { calls, invoke } = script(answers);
      const out = await permissions.runAction(action, "screen", invoke);
      assert.deepEqual(out.notice, { which: "screen", id: notice }, name);
      assert.equal(calls.at(-1), "permissions_open_settings", name);
    }

    const where = { en: /Sound or Audio/, it: /Audio o Suono/, es: /Sonido o Audio/, fr: /Son ou Audio/ };
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = permissions.textsFor(lang);
      for (const id of ["no_settings", "asked_again_no_settings"]) {
        // Shown under the row, never as settings that opened.
        const v = permissions.view({ microphone: "denied", screen: "requested" }, null, { which: "microphone", id }, lang);
        assert.equal(v.rows[0].notice, t.notices[id], `${lang} ${id}`);
        assert.match(t.notices[id], where[lang], `${lang} ${id}`);
        assert.doesNotMatch(t.notices[id], /opening now|si stanno aprendo|se están abriendo|s'ouvrent/, `${lang} ${id}`);
      }
    }
  });

  test("doctor lines are English and ok only when granted", () => {
    const lines = permissions.doctorLines({ microphone: "granted", screen: "never_asked", language: "it" });
    assert.deepEqual(lines, [
      { ok: true, mark: "✓", id: "Microphone", detail: "Allowed" },
      { ok: false, mark: "✗", id: "System Audio Recording", detail: "Not asked yet" },
    ]);
    assert.equal(permissions.needsGuide({ microphone: "granted", screen: "granted" }), false);
    assert.equal(permissions.needsGuide(null), true);
  });
});

describe("settings", () => {
  const answer = (config, choices = {}) => ({ config, choices });
  const keysNone = settings.normalizeKeys({});
  test("normalizeConfig defaults", () => {
    const cfg = settings.normalizeConfig(answer({ ui: { consent_language: "de" } }));
    assert.equal(cfg.ui.askBeforeRecording, true);
    assert.equal(cfg.ui.consentLanguage, null);
    assert.equal("checkUpdates" in cfg.ui, false);
    assert.deepEqual(settings.updatesView(cfg), { enabled: false, checked: true, note: "Available in a later version." });
    assert.equal(cfg.models, null);
    const regions = settings.normalizeConfig(answer({}, { oci_regions: ["eu-frankfurt-1", { id: "us-ashburn-1", label: "US East" }, 3] })).regions;
    assert.deepEqual(regions, [
      { id: "eu-frankfurt-1", label: "eu-frankfurt-1" },
      { id: "us-ashburn-1", label: "US East" },
    ]);
  });

  test("Automatic Summary never picks a model itself", () => {
    const choices = { summary_models: [{ provider: "anthropic", model_id: "claude", label: "Claude" }, { provider: "openai", model_id: "gpt" }] };
    const cfg = settings.normalizeConfig(answer({ summary: { automatic: true, default_model: "claude" } }, choices));
    const none = settings.autoView(cfg, keysNone, new Set(), null);
    assert.deepEqual([none.enabled, none.checked, none.note], [false, false, "Save an API key first to turn it on."]);
    const other = settings.autoView(cfg, settings.normalizeKeys({ openai: true }), new Set(), null);
    assert.equal(other.checked, true);
    assert.deepEqual(other.models.map((m) => [m.modelId, m.label, m.selected]), [["gpt", "gpt", false]]);
    const saved = settings.autoView(cfg, settings.normalizeKeys({ anthropic: true }), new Set(), null);
    assert.deepEqual(saved.models.map((m) => m.selected), [true]);
    assert.equal(settings.autoView(cfg, settings.normalizeKeys({ anthropic: true }), new Set(["oci"]), null).enabled, false);
    const unknown = settings.autoView(settings.normalizeConfig(answer({})), keysNone, new Set(), null);
    assert.equal(unknown.note, "The list of models is not available yet.");
    assert.equal(settings.chooseModelChange(cfg, keysNone, "claude"), null);
    assert.deepEqual(settings.chooseModelChange(cfg, settings.normalizeKeys({ openai: true }), "gpt"), { summary: { automatic: true, default_model: "gpt" } });
  });

  test("removing the default model's key switches Automatic Summary off", () => {
    const choices = { summary_models: [{ provider: "anthropic", model_id: "claude" }] };
    const cfg = settings.normalizeConfig(answer({ summary: { automatic: true, default_model: "claude" } }, choices));
    assert.equal(settings.removeNeedsSummaryOff(cfg, "anthropic"), true);
    assert.equal(settings.removeNeedsSummaryOff(cfg, "openai"), false);
    const unknownTable = settings.normalizeConfig(answer({ summary: { automatic: true, default_model: "claude" } }));
    assert.equal(settings.removeNeedsSummaryOff(unknownTable, "openai"), true);
    assert.equal(settings.removeNeedsSummaryOff(settings.normalizeConfig(answer({})), "anthropic"), false);
  });

  test("a key is checked before anything is sent", () => {
    const ok = settings.prepareSave("openai", "sk-abc123\n", "", keysNone);
    assert.deepEqual(ok.args, { provider: "openai", key: "sk-abc123" });
    assert.equal(ok.confirm.title, "The meeting text (not the audio) will be sent to OpenAI to create the summary.");
    assert.deepEqual(ok.confirm.buttons, ["Continue", "Cancel"]);
    assert.equal(settings.prepareSave("openai", "sk-abc", "", settings.normalizeKeys({ openai: true })).confirm, null);
    for (const bad of ["sk abc", "sk\tabc", "sk\u200Babc", "sk\u0085abc", "sk\uFEFFabc"]) {
      assert.equal(settings.prepareSave("openai", bad, "", keysNone).alert.title, "Check the API key", JSON.stringify(bad));
    }
    assert.equal(settings.prepareSave("anthropic", "  ", "", keysNone).alert.message, "Paste your Anthropic key into the field, then click Save.");
    assert.equal(settings.prepareSave("oci", "ocid1.key", "", keysNone).alert.title, "Choose the region");
    assert.deepEqual(settings.prepareSave("oci", "ocid1.key", "eu-frankfurt-1", keysNone).args, { provider: "oci", key: "ocid1.key", region: "eu-frankfurt-1" });
  });

  test("save outcomes", () => {
    assert.equal(settings.saveOutcome("openai", { ok: true }), null);
    assert.deepEqual(settings.saveOutcome("openai", { ok: true, warning: { reason: "credit", message: "No credit left." } }), { title: "Key saved", message: "No credit left." });
    assert.equal(settings.saveOutcome("oci", { ok: false, reason: "auth" }).message, "Oracle OCI did not accept this API key. Check the key and its region, then try again.");
    assert.equal(settings.saveOutcome("openai", { ok: false, reason: "auth" }).message, "OpenAI did not accept this API key. Check it and try again.");
    assert.equal(
      settings.saveOutcome("oci", { ok: false, reason: "invalid_region" }, [{ id: "a", label: "A" }, { id: "b", label: "B" }]).message,
      "OCI region not supported. Available regions: A, B",
    );
    assert.equal(settings.saveOutcome("openai", { ok: false, message: " \u0007 " }).message, "Verification failed: internal error.");
    assert.deepEqual(settings.saveRejection("not a shell"), { ok: false, message: "Saving keys is not available in this build yet." });
  });

  test("texts shown from elsewhere are cleaned and cut", () => {
    const long = settings.cleanMessage("x".repeat(400), "f");
    assert.equal(Array.from(long).length, 300);
    assert.ok(long.endsWith("x…"));
    assert.equal(settings.cleanMessage("a\u0000b\u001bc\nd", "f"), "a b c\nd"); // line feeds and tabs stay
    assert.equal(settings.cleanMessage("", "fallback"), "fallback");
    assert.equal(settings.failureText({ kind: "x", message: 3 }, "fallback"), "fallback");
  });

  test("folders, login item, models space, languages", () => {
    assert.equal(settings.folderToSave({ path: "recordings" }), null);
    assert.equal(settings.folderToSave({ path: "/a\u0000b" }), null);
    assert.equal(settings.folderToSave({ cancelled: true }), null);
    assert.equal(settings.folderToSave({ path: "/home/ana/Rec" }), "/home/ana/Rec");
    assert.equal(settings.folderText("/home/ana/Rec", "/home/ana"), "~/Rec");
    assert.equal(settings.folderText("/home/ana", "/home/ana/"), "~");
    assert.equal(settings.folderText("/home/anabel/Rec", "/home/ana"), "/home/anabel/Rec");
    assert.equal(settings.folderText("", "/home/ana"), "—");
    assert.equal(settings.folderError({ kind: "forbidden_recordings_dir", message: "x" }), "This folder is used by the previous Brindle. Choose another one.");

    const logins = [
      [{ state: "on" }, { checked: true, enabled: true, note: null }],
      [{ state: "approval" }, { checked: true, enabled: true, note: "Allow Quillon in the desktop's startup applications." }],
      [{ state: "unavailable", reason: "development" }, { checked: false, enabled: false, note: "Not available in development builds." }],
      [{ state: "unavailable" }, { checked: false, enabled: false, note: "Not available here." }],
      [null, { checked: false, enabled: false, note: "Not available." }],
    ];
    for (const [a, expected] of logins) assert.deepEqual(settings.loginView(a), expected, JSON.stringify(a));

    const space = (ms) => settings.modelsSpace({ available: true, status: { models: ms } });
    assert.equal(settings.modelsSpace({ available: false, status: null }), "unknown");
    assert.equal(space([{ present: false, size_bytes: 5 }]), "No models downloaded");
    assert.equal(space([{ present: true }]), "unknown");
    assert.equal(space([{ present: true, size_bytes: 1.25e9 }, { present: true, size_bytes: 1e8 }]), "1.4 GB");
    assert.equal(space([{ present: true, size_bytes: 2_500_000 }]), "3 MB");
    assert.equal(space([{ present: true, size_bytes: 1500 }]), "2 KB");
    assert.equal(space([{ present: true, size_bytes: 12 }]), "12 bytes");

    assert.equal(settings.languageOptions(["fr-CA"])[0].label, "System language (Français)");
    assert.equal(settings.languageOptions(["de"])[0].label, "System language (English)");
    assert.deepEqual(settings.languageOptions([]).map((o) => o.value), ["", "it", "en", "es", "fr"]);
    assert.equal(settings.showsSummaries({ features: ["transcribe"] }), false);
    assert.equal(settings.showsSummaries({ features: null }), true);
  });
});

describe("doctor", () => {
  test("lines and titles", () => {
    const v = doctor.viewOf({ ok: true, checks: [{ id: "gpu", ok: true, detail: "" }, { id: "", ok: true }, { id: "macos", ok: "yes", detail: "15.1\n" }] });
    assert.deepEqual(v.lines.map(doctor.lineText), ["✓ gpu", "✓ check", "✗ Operating system — 15.1"]);
    assert.equal(v.title, "Quillon needs attention");
    assert.equal(doctor.viewOf({ ok: false, checks: [{ id: "engine", ok: true }] }).title, "Quillon needs attention");
    assert.equal(doctor.viewOf({ ok: true, checks: [{ id: "engine", ok: true }] }).title, "All checks passed");
    const empty = doctor.viewOf({ ok: true, checks: ["engine", 3] });
    assert.deepEqual([empty.state, empty.title, empty.body], ["empty", "Doctor", "Doctor did not report any checks."]);
    assert.equal(doctor.failureBody({ kind: "not_implemented", message: "x" }), doctor.NOT_AVAILABLE_TEXT);
    assert.equal(doctor.failureBody({ kind: "closed", message: "The recorder stopped unexpectedly." }), "The recorder stopped unexpectedly.");
    assert.equal(doctor.failureBody(null), "Doctor did not run.");
  });

  test("report and usage summary", () => {
    const v = doctor.viewOf({ ok: true, checks: [{ id: "engine", ok: true, detail: "ready" }] });
    assert.equal(
      doctor.reportText("", v, permissions.doctorLines({ microphone: "granted", screen: "granted" })),
      "Quillon dev — All checks passed\n✓ Quillon engine — ready\nPermissions as seen by Quillon:\n✓ Microphone — Allowed\n✓ System Audio Recording — Allowed",
    );
    const usage = {
      sessions: 14,
      last_7_days: 3,
      audio_minutes: 12.25,
      longest_minutes: 5.0,
      median_processing_seconds: -1,
      max_processing_seconds: Infinity,
      retried: 2,
      states: { retry: 2, ok: 5, "Bad Key": 9, zero: 0 },
      languages: { it: 3, en: 3 },
    };
    assert.equal(
      doctor.usageText("0.3.0", usage),
      [
        "Quillon 0.3.0 — usage summary (numbers only)",
        "Sessions: 14 (3 in the last 7 days)",
        "Recorded audio: 12.3 min in total, longest 5 min",
        "Processing: median 0 s, longest 0 s, 2 needed a retry",
        "Jobs: ok 5, retry 2",
        "Languages: en 3, it 3",
        "Errors: none",
      ].join("\n"),
    );
  });
});

describe("about", () => {
  test("links leave only for the allowed hosts", () => {
    const cases = [
      ["https://github.com/k2-fsa/sherpa-onnx", true],
      ["https://github.com:443/x", true], // the default port is no port
      ["http://github.com/x", false],
      ["https://github.com:8443/x", false],
      ["https://user@github.com/x", false],
      ["https://gist.github.com/x", false],
      ["https://github.com.evil.example/x", false],
      ["javascript:alert(1)", false],
      ["not a url", false],
    ];
    for (const [url, allowed] of cases) assert.equal(about.linkAllowed(url), allowed, url);
    for (const s of about.sections()) for (const item of s.items) for (const l of item.links) assert.ok(about.linkAllowed(l.url), l.url);
    assert.ok(about.linkAllowed(about.header("").termsUrl));
  });
  test("version text and libraries", () => {
    assert.equal(about.versionText(" 0.3.0 "), "Version 0.3.0");
    assert.equal(about.versionText(""), "Version dev");
    assert.equal(about.versionText(null), "Version dev");
    assert.deepEqual(about.sections().map((s) => s.items.map((i) => i.name)), [
      ["OpenAI Whisper large-v3-turbo", "pyannote segmentation 3.0", "CAM++ speaker model (3D-Speaker)", "Silero VAD"],
      ["whisper.cpp and ggml", "sherpa-onnx", "ONNX Runtime", "GTK and WebKitGTK"],
    ]);
    assert.equal(about.sections()[0].items[2].holderLine, "Copyright holder: 3D-Speaker project (Alibaba, ModelScope)");
    assert.ok(about.libraryRows().every((r) => / — /.test(r)));
  });
});

describe("ask-choice", () => {
  const params = (over = {}) => ({
    session_name: "Weekly sync",
    language_label: "English",
    word_count: 12345,
    options: [
      { model_id: null, label: "None", enabled: true },
      { model_id: "claude", label: "Claude", enabled: true, max_cost: "≤ $0.02" },
      { model_id: "gpt", label: "GPT", enabled: false, disabled_reason: "No key", hint: "h" },
    ],
    response_languages: [
      { code: "en", label: "English" },
      { code: "it", label: "Italiano" },
    ],
    ...over,
  });

  test("only a question whose first option is None can be asked", () => {
    assert.equal(choice.normalizeScreen(params({ options: [{ model_id: "claude", label: "Claude" }] })), null);
    assert.equal(choice.normalizeScreen(params({ response_languages: [] })), null);
    assert.equal(choice.normalizeScreen(null), null);
    const s = choice.normalizeScreen(params({ word_count: "many" }));
    assert.equal(s.wordCount, 0);
    assert.deepEqual(s.options.map((o) => [o.note, o.enabled]), [["", true], ["≤ $0.02", true], ["No key", false]]);
  });

  test("subtitle fits in 72 characters, cut in the middle", () => {
    const s = choice.normalizeScreen(params({ session_name: "é".repeat(100) }));
    const sub = choice.subtitle(s);
    assert.ok(Array.from(sub).length <= 72, sub);
    assert.ok(sub.includes("…") && sub.endsWith(" · English · ~12,345 words"));
    assert.equal(choice.subtitle(choice.normalizeScreen(params())), "Weekly sync · English · ~12,345 words");
    assert.equal(choice.middleTruncate("abcdefghij", 8), "abcd…hij");
  });

  test("choosing and answering", () => {
    const s = choice.normalizeScreen(params());
    let st = choice.initialState();
    assert.equal(choice.answer(st, s), null);
    assert.equal(choice.chooseModel(st, s, 2), st); // disabled
    assert.equal(choice.chooseModel(st, s, 9), st);
    st = choice.chooseModel(st, s, 1);
    assert.deepEqual(choice.view(st, s), { languagesEnabled: true, button: "Start", buttonEnabled: false });
    st = choice.chooseLanguage(st, s, "it");
    assert.deepEqual(choice.answer(st, s), { model_id: "claude", response_language: "it" });
    st = choice.chooseModel(st, s, 0);
    assert.deepEqual(choice.view(st, s), { languagesEnabled: false, button: "Close", buttonEnabled: true });
    assert.deepEqual(choice.answer(choice.chooseLanguage(st, s, "en"), s), { model_id: null, response_language: null });
  });
});

describe("ask-retry", () => {
  test("messageText", () => {
    assert.equal(retry.messageText(""), "The summary could not be created. Try again?");
    assert.equal(retry.messageText("\u0001 Rate limited\u007f "), "Rate limited");
    const long = retry.messageText("y".repeat(1000));
    assert.equal(Array.from(long).length, 600);
    assert.ok(long.endsWith("y…"));
    assert.deepEqual(retry.answerFor("retry"), { retry: true });
    assert.deepEqual(retry.answerFor("cancel"), { retry: false });
  });
});
