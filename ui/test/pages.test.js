// The pages in a real browser (Debian's Chromium, driven by playwright-core), served exactly as
// the shell serves them (the built-in files and their content security policy header, written
// out by quillon_pages_dump), with the shell's bridge replaced by a stub that records every call
// and answers from each test's fixture. Every page is also checked with axe-core, and screenshots
// of the main states go to QUILLON_SCREENSHOTS (build/ui-screenshots by default).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, normalize } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { MODEL_TEXTS } from "../strings/models.js";
import { PERMISSION_TEXTS } from "../strings/permissions.js";

const root = fileURLToPath(new URL("../..", import.meta.url));
const require = createRequire(join(root, "deps/npm/package.json"));
const { chromium } = require("playwright-core");
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const SIZES = {
  settings: [600, 760],
  "ask-choice": [480, 430],
  "ask-retry": [460, 200],
  consent: [520, 300],
  doctor: [580, 440],
  about: [540, 640],
  welcome: [600, 720],
};
const FIXED = new Set(["ask-choice", "ask-retry", "consent"]);

const shots = process.env.QUILLON_SCREENSHOTS || join(root, "build/ui-screenshots");
let browser;
let server;
let origin;
let served;

function serveDump(folder) {
  const headers = JSON.parse(readFileSync(join(folder, "headers.json"), "utf8"));
  return createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const entry = Object.hasOwn(headers, path) ? headers[path] : null;
    if (!entry || normalize(path) !== path) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { ...entry, "Cache-Control": "no-store" });
    res.end(readFileSync(join(folder, path)));
  });
}

before(async () => {
  served = mkdtempSync(join(tmpdir(), "quillon-pages-"));
  const dump = process.env.QUILLON_PAGES_DUMP || join(root, "build/test-bin/quillon_pages_dump");
  execFileSync(dump, [served]);
  server = serveDump(served);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({ executablePath: process.env.QUILLON_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (served) rmSync(served, { recursive: true, force: true });
});

// The stub bridge: answers[command] is a list of {ok, value} (or {hang: true}) used in turn, the
// last one repeating; an unknown command is refused as the shell's framework refuses it.
function stubBridge(answers) {
  const calls = [];
  const violations = [];
  const used = {};
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const invoke = (command, args) => {
    calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const list = answers[command];
    if (!list) return Promise.reject(`command ${command} not found`);
    const n = used[command] ?? 0;
    used[command] = n + 1;
    const a = list[Math.min(n, list.length - 1)];
    if (a.hang) return new Promise(() => {});
    return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
  };
  Object.defineProperty(window, "__QUILLON_INTERNALS__", { value: Object.freeze({ invoke }), writable: false });
  window.__test = { calls, violations };
}

const ok = (value) => [{ ok: true, value }];
const fail = (kind, message) => [{ ok: false, value: { kind, message } }];

async function open(name, answers, { locale = "en-US", colorScheme = "light" } = {}) {
  const [width, height] = SIZES[name];
  const context = await browser.newContext({ viewport: { width, height }, locale, colorScheme, reducedMotion: "reduce" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    // The browser asks for a site icon that no window of the shell ever asks for.
    if (m.location().url.endsWith("/favicon.ico")) return;
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(stubBridge, answers);
  const response = await page.goto(`${origin}/${name}.html`);
  assert.match(response.headers()["content-security-policy"], /script-src 'self' 'sha256-/);
  const calls = async () => page.evaluate(() => window.__test.calls);
  const finish = async () => {
    const violations = await page.evaluate(() => window.__test.violations);
    await context.close();
    assert.deepEqual(violations, [], "policy violations");
    assert.deepEqual(problems, [], "console errors");
  };
  return { page, calls, finish };
}

async function shot(page, file) {
  await page.screenshot({ path: join(shots, `${file}.png`) });
}

// No serious or critical accessibility violation, and nothing wider than the window; a window of
// fixed size must also show everything without scrolling.
async function checkPage(page, name) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    [],
    `${name}: accessibility`,
  );
  const text = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(text, /\bnull\b|\bundefined\b|\[object |NaN/, `${name}: a value drawn as text`);
  const box = await page.evaluate(() => ({
    sw: document.documentElement.scrollWidth,
    sh: document.documentElement.scrollHeight,
    w: window.innerWidth,
    h: window.innerHeight,
  }));
  assert.ok(box.sw <= box.w, `${name}: wider than the window (${box.sw} > ${box.w})`);
  if (FIXED.has(name)) assert.ok(box.sh <= box.h, `${name}: taller than its fixed window (${box.sh} > ${box.h})`);
}

const MODELS = [
  { name: "silero-vad", present: true, state: "present", download_bytes: 2_200_000, size_bytes: 2_200_000 },
  { name: "pyannote-seg-3-0", present: true, state: "present", download_bytes: 5_900_000, size_bytes: 5_900_000 },
  { name: "campplus", present: false, state: "missing", download_bytes: 28_000_000, size_bytes: 28_000_000 },
  { name: "whisper-large-v3-turbo-q5_0", present: false, state: "damaged", download_bytes: 574_000_000, size_bytes: 574_000_000 },
];
const status = (models, downloading = false) => ({ available: true, status: { models, downloading }, progress: {} });

describe("welcome", () => {
  test("models missing and both permissions to ask: the download starts with no arguments", async () => {
    const { page, calls, finish } = await open("welcome", {
      models_status: ok(status(MODELS)),
      permissions_status: ok({ microphone: "never_asked", screen: "never_asked", all_granted: false, language: null }),
      models_download: ok({ started: true }),
      permissions_request: ok({ microphone: "granted", screen: "never_asked", all_granted: false, language: null }),
    });
    await page.getByRole("button", { name: "Download models" }).waitFor();
    assert.equal(await page.locator(".size").textContent(), "Download size: 602 MB. You also need that much free space while it works.");
    assert.deepEqual(await page.locator(".model-rows li").allTextContents(), [
      "Voice detector · 2 MBReady",
      "Speaker boundaries · 6 MBReady",
      "Speaker recognition · 28 MBTo download",
      "Speech to text (Whisper) · 574 MBDamaged, to download again",
    ]);
    await checkPage(page, "welcome");
    await shot(page, "welcome-missing");
    await page.getByRole("button", { name: "Download models" }).click();
    await page.getByRole("button", { name: "Allow the microphone…" }).click();
    await page.locator("#perm-microphone .state", { hasText: "Allowed" }).waitFor();
    const sent = (await calls()).filter((c) => !c.command.endsWith("_status"));
    assert.deepEqual(sent, [
      { command: "models_download", args: {} },
      { command: "permissions_request", args: { which: "microphone" } },
    ]);
    await finish();
  });

  test("downloading with progress: the bar's width is set under the policy", async () => {
    const { page, calls, finish } = await open("welcome", {
      models_status: ok({
        available: true,
        status: { models: MODELS, downloading: true },
        progress: {
          campplus: { name: "campplus", state: "done", bytes_done: 28_000_000, bytes_total: 28_000_000 },
          "whisper-large-v3-turbo-q5_0": { name: "whisper-large-v3-turbo-q5_0", state: "downloading", bytes_done: 273_000_000, bytes_total: 574_000_000 },
        },
      }),
      permissions_status: ok({ microphone: "granted", screen: "granted", all_granted: true }),
      models_cancel: ok({}),
    });
    const bar = page.getByRole("progressbar");
    await bar.waitFor();
    assert.equal(await bar.getAttribute("aria-valuenow"), "50");
    assert.equal(await page.locator(".progress .bar").evaluate((e) => e.style.width), "50%");
    assert.ok((await page.locator(".progress .bar").evaluate((e) => e.getBoundingClientRect().width)) > 100);
    assert.equal(await page.locator(".summary").textContent(), "Downloading models… 50%");
    assert.equal(await page.locator(".progress-text").textContent(), "301 MB of 602 MB");
    // Both permissions are there, but nothing can be recorded before the models are.
    await page.locator("#perm-screen .state", { hasText: "Allowed" }).waitFor();
    assert.equal(await page.locator(".done").count(), 0);
    await checkPage(page, "welcome");
    await shot(page, "welcome-downloading");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "models_cancel"));
    assert.deepEqual((await calls()).find((c) => c.command === "models_cancel").args, {});
    await finish();
  });

  test("a server that cannot be reached: said at once while the engine keeps trying", async () => {
    const { page, finish } = await open("welcome", {
      models_status: ok({
        available: true,
        status: { models: MODELS, downloading: true },
        progress: {
          campplus: { name: "campplus", state: "retrying", bytes_done: 0, bytes_total: 28_000_000, error_kind: "network_error", message: "The download could not be completed: check the internet connection and try again" },
          "whisper-large-v3-turbo-q5_0": { name: "whisper-large-v3-turbo-q5_0", state: "queued", bytes_done: 0, bytes_total: 574_000_000 },
        },
      }),
      permissions_status: ok({ microphone: "granted", screen: "granted", all_granted: true }),
    });
    await page.getByText("The download server cannot be reached. Quillon keeps trying; check the internet connection.").waitFor();
    assert.equal(await page.locator(".summary").textContent(), "Downloading models… 0%");
    assert.ok(await page.getByRole("button", { name: "Cancel" }).isVisible());
    assert.equal(await page.getByRole("button", { name: "Try again" }).count(), 0);
    assert.deepEqual((await page.locator(".model-rows li").allTextContents())[2], "Speaker recognition · 28 MBCannot connect, trying again");
    await checkPage(page, "welcome");
    await shot(page, "welcome-retrying");
    await finish();
  });

  test("ready with both permissions: the done line", async () => {
    const { page, finish } = await open("welcome", {
      models_status: ok(status(MODELS.map((m) => ({ ...m, present: true, state: "present" })))),
      permissions_status: ok({ microphone: "granted", screen: "granted", all_granted: true }),
    });
    await page.locator(".done").waitFor();
    assert.equal(await page.locator(".summary").textContent(), "The models are ready.");
    assert.equal(await page.getByRole("button").count(), 0);
    await checkPage(page, "welcome");
    await shot(page, "welcome-ready");
    await finish();
  });

  test("screen not active yet: Ask again opens the settings pane and says so", async () => {
    const still = { microphone: "denied", screen: "requested", all_granted: false, language: null };
    const { page, calls, finish } = await open("welcome", {
      models_status: fail("closed", "The recorder stopped unexpectedly."),
      permissions_status: ok(still),
      permissions_request: ok(still),
      permissions_open_settings: ok(null),
      app_reopen: ok(null),
    });
    await page.getByRole("button", { name: "Ask again" }).click();
    await page.locator("#perm-screen .notice").waitFor();
    assert.match(await page.locator("#perm-screen .notice").textContent(), /^Asked this computer again\./);
    assert.equal(await page.locator(".summary").textContent(), "The state of the models is not known yet.");
    await page.getByRole("button", { name: "Reopen Quillon" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "app_reopen"));
    const sent = (await calls()).filter((c) => !c.command.endsWith("_status"));
    assert.deepEqual(sent, [
      { command: "permissions_request", args: { which: "screen" } },
      { command: "permissions_open_settings", args: { which: "screen" } },
      { command: "app_reopen", args: {} },
    ]);
    await checkPage(page, "welcome");
    await shot(page, "welcome-permissions-missing");
    await finish();
  });

  // Parakeet from a catalog makes five models; offline on a first start nothing was ever
  // connected; the sound settings cannot open on this desktop; a rule keeps the microphone away.
  test("five models, offline, no sound settings, a blocked microphone: in each language", async () => {
    const five = [...MODELS, { name: "parakeet-v3-int8", present: false, state: "missing", download_bytes: 487_000_000, size_bytes: 671_000_000, optional: true }];
    const offline = { campplus: { name: "campplus", state: "failed", error_kind: "network_error", message: "The download could not be completed: check the internet connection and try again" } };
    const count = { it: "cinque", en: "five", es: "cinco", fr: "cinq" };
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = PERMISSION_TEXTS[lang];
      const m = MODEL_TEXTS[lang];
      const { page, calls, finish } = await open("welcome", {
        models_status: ok({ available: true, status: { models: five }, progress: offline }),
        permissions_status: ok({ microphone: "restricted", screen: "requested", all_granted: false, language: lang }),
        permissions_open_settings: fail("no_sound_settings", "Quillon could not open the sound settings. Look for Sound or Audio in the desktop's settings or its menu."),
        app_reopen: ok(null),
      });
      await page.getByRole("button", { name: m.actions.retry }).waitFor();
      const intro = await page.locator("section:has(#models-heading) > p.muted").first().textContent();
      assert.ok(intro.includes(` ${count[lang]} `), `${lang}: ${intro}`);
      assert.equal(await page.locator(".model-rows li").count(), 5);
      assert.equal(await page.locator("section:has(#models-heading) p.bad:not(.summary)").textContent(), m.errors.network);
      assert.equal(await page.locator("#perm-microphone .help").textContent(), t.help.microphone.restricted);
      await page.getByRole("button", { name: t.actions.settings }).click();
      await page.locator("#perm-screen .notice").waitFor();
      assert.equal(await page.locator("#perm-screen .notice").textContent(), t.notices.no_settings);
      assert.deepEqual((await calls()).filter((c) => c.command === "permissions_open_settings").map((c) => c.args), [{ which: "screen" }]);
      if (lang === "en") {
        assert.equal(intro, "To turn your meetings into text, Quillon needs five speech models. They are files that stay on this computer; nothing you say ever leaves it.");
        assert.equal(
          await page.locator("#perm-screen .notice").textContent(),
          "Quillon could not open the sound settings of this computer. Open them yourself: look for Sound or Audio in the desktop's settings or its menu.",
        );
      }
      if (lang === "en" || lang === "fr") {
        await checkPage(page, "welcome");
        await shot(page, `welcome-no-sound-settings-${lang}`);
      }
      await finish();
    }
  });

  // The shell started while the sound server was away: nobody was asked, so nothing reads as a
  // refusal; once the server is back the next poll shows the permissions as they are.
  test("a sound server that is away, then back: in each language", async () => {
    const away = { microphone: "unknown", screen: "unknown", all_granted: false, sound_server_away: true };
    for (const lang of ["it", "en", "es", "fr"]) {
      const t = PERMISSION_TEXTS[lang];
      const back = { microphone: "granted", screen: "granted", all_granted: true, language: lang, sound_server_away: false };
      const { page, finish } = await open("welcome", {
        models_status: ok(status(MODELS)),
        permissions_status: [...ok({ ...away, language: lang }), ...ok({ ...away, language: lang }), ...ok(back)],
      });
      await page.locator("#perm-microphone .help").waitFor();
      const shown = await page.locator("section:has(#perm-microphone)").textContent();
      for (const refusal of [t.states.denied, t.help.microphone.denied, t.states.never_asked]) {
        assert.ok(!shown.includes(refusal), `${lang}: "${refusal}" shown while the sound server is away`);
      }
      for (const which of ["microphone", "screen"]) {
        assert.equal(await page.locator(`#perm-${which} .state`).textContent(), t.server_away.state);
        assert.doesNotMatch(await page.locator(`#perm-${which} .state`).getAttribute("class"), /\bbad\b/);
        assert.equal(await page.locator(`#perm-${which} .help`).textContent(), t.server_away.help);
      }
      if (lang === "en" || lang === "fr") {
        await checkPage(page, "welcome");
        await shot(page, `welcome-sound-server-away-${lang}`);
      }
      await page.waitForFunction((allowed) => [...document.querySelectorAll(".perm .state")].every((e) => e.textContent === allowed), t.states.granted);
      await finish();
    }
  });

  test("a download refused for lack of room, in Italian", async () => {
    const { page, finish } = await open("welcome", {
      models_status: ok(status(MODELS)),
      permissions_status: ok({ microphone: "granted", screen: "never_asked", all_granted: false, language: "it" }),
      models_download: fail("disk_full", "Not enough free space: 1.2 GB needed"),
    });
    await page.getByRole("button", { name: "Scarica i modelli" }).click();
    await page.locator(".action-error").waitFor();
    assert.equal(await page.locator(".action-error").textContent(), "Non c’è abbastanza spazio libero sul disco: servono 1.2 GB.");
    assert.equal(await page.locator("#models-heading").textContent(), "Modelli vocali");
    await checkPage(page, "welcome");
    await shot(page, "welcome-it-disk-full");
    await finish();
  });
});

const CONFIG = {
  config: {
    recordings_dir: "/home/ana/Quillon Recordings",
    delete_audio_after_transcription: false,
    summary: { automatic: true, default_model: "claude-sonnet", oci_region: null },
    ui: { ask_before_recording: true, consent_language: "it", check_updates: true },
  },
  choices: {
    summary_models: [
      { provider: "anthropic", model_id: "claude-sonnet", label: "Claude Sonnet" },
      { provider: "openai", model_id: "gpt-4o-mini", label: "GPT-4o mini" },
    ],
    oci_regions: ["eu-frankfurt-1", "us-ashburn-1"],
  },
};
const settingsAnswers = (over = {}) => ({
  config_get: ok(CONFIG),
  keys_status: ok({ anthropic: true, openai: false, oci: false, keychain_unreadable: false }),
  models_status: ok(status(MODELS.map((m) => ({ ...m, present: true })))),
  app_info: ok({ version: "0.3.0", home: "/home/ana", features: ["summaries"] }),
  autostart_status: ok({ state: "unavailable", reason: "development" }),
  config_set: ok(CONFIG),
  keys_save: ok({ ok: true }),
  welcome_open: ok(null),
  ...over,
});

describe("settings", () => {
  test("what was saved is drawn, and a change sends just that setting", async () => {
    const { page, calls, finish } = await open("settings", settingsAnswers());
    const model = page.getByRole("radio", { name: "Claude Sonnet" });
    await model.waitFor();
    assert.equal(await model.isChecked(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Automatic Summary" }).isChecked(), true);
    assert.equal(await page.locator(".folder").textContent(), "~/Quillon Recordings");
    assert.equal(await page.locator(".space").textContent(), "610 MB");
    assert.equal(await page.getByRole("combobox", { name: "Preferred language" }).inputValue(), "it");
    assert.equal(await page.getByRole("checkbox", { name: "Open Quillon at login" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Remove" }).count(), 1);
    await checkPage(page, "settings");
    await shot(page, "settings-loaded");
    await page.getByRole("checkbox", { name: "Ask about participants before recording" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "config_set"));
    assert.deepEqual((await calls()).find((c) => c.command === "config_set").args, { changes: { ui: { ask_before_recording: false } } });
    await finish();
  });

  test("a first key is confirmed, sent trimmed and not kept; Return does not confirm, Escape cancels", async () => {
    const { page, calls, finish } = await open("settings", settingsAnswers());
    const field = page.getByLabel("OpenAI API key");
    await field.waitFor();
    await page.waitForFunction(() => !document.getElementById("key-openai").disabled);
    await field.fill("sk-test-123 ");
    await page.locator(".key-row", { has: field }).getByRole("button", { name: "Save" }).click();
    const sheet = page.getByRole("dialog", { name: "The meeting text (not the audio) will be sent to OpenAI to create the summary." });
    await sheet.waitFor();
    await checkPage(page, "settings");
    await shot(page, "settings-key-confirm");
    await page.keyboard.press("Enter");
    assert.equal(await sheet.isVisible(), true);
    // Escape is Cancel: nothing is sent and the key stays in the field.
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    assert.equal(await field.inputValue(), "sk-test-123 ");
    await page.locator(".key-row", { has: field }).getByRole("button", { name: "Save" }).click();
    await sheet.getByRole("button", { name: "Continue" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "keys_save"));
    assert.deepEqual(
      (await calls()).filter((c) => c.command === "keys_save").map((c) => c.args),
      [{ provider: "openai", key: "sk-test-123" }],
    );
    assert.equal(await field.inputValue(), "");
    await finish();
  });

  test("without summaries the page opens on the Recording section, with no rule above it", async () => {
    const { page, finish } = await open("settings", settingsAnswers({ app_info: ok({ version: "0.3.0", home: "/home/ana", features: [] }) }));
    await page.getByRole("checkbox", { name: "Ask about participants before recording" }).waitFor();
    const first = await page.evaluate(() => {
      const shown = [...document.querySelectorAll("#app > *")].filter((e) => e.getClientRects().length > 0);
      const rules = [...document.querySelectorAll("#app hr")].filter((e) => e.getClientRects().length > 0);
      return { tag: shown[0].tagName, heading: shown[0].querySelector("h2")?.textContent, rules: rules.length };
    });
    assert.deepEqual(first, { tag: "SECTION", heading: "Recording", rules: 1 });
    await checkPage(page, "settings");
    await shot(page, "settings-without-summaries");
    await finish();
  });

  test("settings that cannot be read: the banner, every control off", async () => {
    const { page, finish } = await open("settings", settingsAnswers({ config_get: fail("timeout", "The recorder did not answer in time.") }));
    await page.getByRole("alert").filter({ hasText: "Could not read" }).waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "Could not read the settings. The recorder did not answer in time.");
    assert.equal(await page.getByRole("checkbox", { name: "Ask about participants before recording" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Choose the recordings folder" }).isDisabled(), true);
    await checkPage(page, "settings");
    await shot(page, "settings-unreadable");
    await finish();
  });

  test("a login change the desktop refused: the sheet says so without the Mac's words", async () => {
    const { page, calls, finish } = await open(
      "settings",
      settingsAnswers({ autostart_status: ok({ state: "off" }), autostart_set: fail("login_item", "") }),
    );
    const box = page.getByRole("checkbox", { name: "Open Quillon at login" });
    await box.waitFor();
    await page.waitForFunction(() => !document.getElementById("login").disabled);
    await box.click();
    const sheet = page.getByRole("dialog", { name: "Start at login" });
    await sheet.waitFor();
    assert.equal(
      await sheet.locator("p").textContent(),
      "Quillon could not change whether it opens at login. Try again from the desktop's startup applications.",
    );
    assert.deepEqual((await calls()).filter((c) => c.command === "autostart_set").map((c) => c.args), [{ enabled: true }]);
    await shot(page, "settings-login-refused");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await finish();
  });

  test("a refused change is shown in a sheet; Escape closes it", async () => {
    const { page, finish } = await open(
      "settings",
      settingsAnswers({ config_set: fail("invalid_value", "That language is not supported.") }),
    );
    await page.getByRole("checkbox", { name: "Delete audio after a clean transcript" }).waitFor();
    await page.waitForFunction(() => !document.getElementById("delete-audio").disabled);
    await page.getByRole("checkbox", { name: "Delete audio after a clean transcript" }).click();
    const sheet = page.getByRole("dialog", { name: "Setting not saved" });
    await sheet.waitFor();
    assert.match(await sheet.textContent(), /That language is not supported\./);
    await shot(page, "settings-not-saved");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await finish();
  });
});

describe("doctor", () => {
  const report = {
    ok: false,
    checks: [
      { id: "engine", ok: true, detail: "0.3.0" },
      { id: "recordings_dir", ok: true, detail: "" },
      { id: "model_whisper", ok: false, detail: "missing: download it from the welcome window" },
      { id: "gpu", ok: true, detail: "none" },
    ],
    usage: { sessions: 3, last_7_days: 1, audio_minutes: 42.25, longest_minutes: 30, retried: 0, states: { done: 3 } },
  };
  test("a report with failures, the permissions, and what Copy report sends", async () => {
    const { page, calls, finish } = await open("doctor", {
      app_info: ok({ version: "0.3.0", home: "/home/ana", features: null }),
      permissions_status: ok({ microphone: "granted", screen: "requested", all_granted: false }),
      doctor_run: ok(report),
      copy_text: ok(null),
      open_logs: ok(null),
      welcome_open: ok(null),
    });
    await page.getByRole("heading", { name: "Quillon needs attention" }).waitFor();
    assert.equal(await page.locator(".lines .bad").first().textContent(), "✗ Speech-to-text model (Whisper) — missing: download it from the welcome window");
    await page.getByRole("button", { name: "Set up permissions…" }).waitFor();
    await checkPage(page, "doctor");
    await shot(page, "doctor-attention");
    await page.getByRole("button", { name: "Copy report" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copy = (await calls()).find((c) => c.command === "copy_text");
    assert.equal(
      copy.args.text,
      [
        "Quillon 0.3.0 — Quillon needs attention",
        "✓ Quillon engine — 0.3.0",
        "✓ Recordings folder",
        "✗ Speech-to-text model (Whisper) — missing: download it from the welcome window",
        "✓ gpu — none",
        "Permissions as seen by Quillon:",
        "✓ Microphone — Allowed",
        "✗ System Audio Recording — Not active yet",
      ].join("\n"),
    );
    await page.getByRole("button", { name: "Open log" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "open_logs"));
    await finish();
  });

  test("an engine without doctor says so", async () => {
    const { page, finish } = await open("doctor", {
      app_info: fail("closed", "The recorder stopped unexpectedly."),
      permissions_status: fail("internal", "Something went wrong."),
      doctor_run: fail("not_implemented", "This is not available in this build yet."),
    });
    await page.locator(".failure").waitFor();
    assert.equal(await page.locator(".failure").textContent(), "Doctor is not available yet. This check arrives in a later version.");
    assert.equal(await page.getByRole("button", { name: "Copy report" }).count(), 0);
    await checkPage(page, "doctor");
    await shot(page, "doctor-not-available");
    await finish();
  });
});

describe("about", () => {
  test("attributions, and links leave through open_link", async () => {
    const { page, calls, finish } = await open("about", { app_info: ok({ version: "0.3.0", home: "/h", features: [] }), open_link: ok(null) });
    await page.getByText("Version 0.3.0").waitFor();
    assert.equal(await page.locator(".about-item").count(), 8);
    // The window holds the page; the credits scroll inside it, down to the list of every library.
    const box = await page.evaluate(() => ({ sh: document.documentElement.scrollHeight, h: window.innerHeight }));
    assert.ok(box.sh <= box.h, `about: ${box.sh} > ${box.h}`);
    await page.getByText(/^All libraries/).click();
    await page.locator("details li").last().scrollIntoViewIfNeeded();
    const last = await page.locator("details li").last().boundingBox();
    assert.ok(last.y + last.height <= box.h, "the last library below the window");
    await checkPage(page, "about");
    await shot(page, "about");
    await page.getByRole("link", { name: "sherpa-onnx: Source" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "open_link"));
    assert.deepEqual((await calls()).find((c) => c.command === "open_link").args, { url: "https://github.com/k2-fsa/sherpa-onnx" });
    assert.equal(page.url(), `${origin}/about.html`);
    await finish();
  });
});

describe("consent", () => {
  const expected = {
    it: ["Hai informato i partecipanti?", "Sì, registra", "Copia avviso e registra", "Annulla"],
    en: ["Have you told the participants?", "Yes, record", "Copy notice and record", "Cancel"],
    es: ["¿Has informado a los participantes?", "Sí, grabar", "Copiar aviso y grabar", "Cancelar"],
    fr: ["Avez-vous informé les participants ?", "Oui, enregistrer", "Copier l'avis et enregistrer", "Annuler"],
  };
  for (const [lang, [title, ...buttons]] of Object.entries(expected)) {
    test(`in ${lang}: texts, and copy sends the notice in that language with the question's tag`, async () => {
      const { page, calls, finish } = await open("consent", { consent_current: ok({ language: lang, question: 7 }), consent_answer: ok(null) });
      await page.getByRole("heading", { name: title }).waitFor();
      assert.equal(await page.title(), title);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      assert.deepEqual(await page.getByRole("button").allTextContents(), buttons);
      assert.notEqual(await page.evaluate(() => document.activeElement.tagName), "BUTTON");
      await checkPage(page, "consent");
      await shot(page, `consent-${lang}`);
      await page.keyboard.press("Enter");
      await page.getByRole("checkbox").check();
      await page.getByRole("button", { name: buttons[1] }).click();
      await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "consent_answer"));
      const answers = (await calls()).filter((c) => c.command === "consent_answer");
      assert.equal(answers.length, 1);
      assert.deepEqual(answers[0].args.question, 7);
      assert.equal(answers[0].args.answer.choice, "copy");
      assert.equal(answers[0].args.answer.dont_ask_again, true);
      assert.equal(typeof answers[0].args.answer.notice, "string");
      assert.ok(await page.getByRole("button", { name: buttons[0] }).isDisabled());
      await finish();
    });
  }

  test("a window raised for a newer question answers that one", async () => {
    const { page, calls, finish } = await open("consent", {
      consent_current: [
        { ok: true, value: { language: "en", question: 7 } },
        { ok: true, value: { language: "fr", question: 8 } },
      ],
      consent_answer: ok(null),
    });
    await page.getByRole("heading", { name: "Have you told the participants?" }).waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("heading", { name: "Avez-vous informé les participants ?" }).waitFor();
    await page.getByRole("button", { name: "Oui, enregistrer" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "consent_answer"));
    assert.deepEqual((await calls()).find((c) => c.command === "consent_answer").args, {
      answer: { choice: "record", dont_ask_again: false },
      question: 8,
    });
    await finish();
  });

  test("no configured language: the first system language; Escape cancels without the box", async () => {
    const { page, calls, finish } = await open("consent", { consent_current: ok({ language: null, question: 2 }), consent_answer: ok(null) }, { locale: "es-MX" });
    await page.getByRole("heading", { name: "¿Has informado a los participantes?" }).waitFor();
    await page.getByRole("checkbox").check();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "consent_answer"));
    assert.deepEqual((await calls()).find((c) => c.command === "consent_answer").args, { answer: { choice: "cancel", dont_ask_again: false }, question: 2 });
    await finish();
  });
});

const QUESTION = {
  session_name: "Quarterly planning with the design team and the two new contractors from Lisbon",
  language_label: "English",
  word_count: 8421,
  options: [
    { model_id: null, label: "None", enabled: true, disabled_reason: null, max_cost: null, hint: "Keep only the transcript" },
    { model_id: "claude-sonnet", label: "Claude Sonnet", enabled: true, max_cost: "at most $0.04", hint: null },
    { model_id: "gpt-4o-mini", label: "GPT-4o mini", enabled: false, disabled_reason: "No OpenAI key saved", hint: null },
  ],
  response_languages: [
    { code: "en", label: "English" },
    { code: "it", label: "Italiano" },
    { code: "es", label: "Español" },
    { code: "fr", label: "Français" },
  ],
  question: 3,
};

describe("ask-choice", () => {
  test("a model and a language, then Start; Return answers nothing", async () => {
    const { page, calls, finish } = await open("ask-choice", { ask_choice_current: ok(QUESTION), ask_choice_answer: ok(null) });
    await page.getByRole("heading", { name: "Transcript saved" }).waitFor();
    const start = page.getByRole("button", { name: "Start" });
    assert.equal(await start.isDisabled(), true);
    assert.equal(await page.getByRole("radio", { name: /GPT-4o mini/ }).isDisabled(), true);
    const sub = await page.locator("p.muted").first().textContent();
    assert.ok(Array.from(sub).length <= 72, sub);
    await page.getByRole("radio", { name: /Claude Sonnet/ }).check();
    await page.getByRole("button", { name: "Italiano" }).click();
    await checkPage(page, "ask-choice");
    await shot(page, "ask-choice");
    await start.focus();
    await page.keyboard.press("Enter");
    assert.equal((await calls()).filter((c) => c.command === "ask_choice_answer").length, 0);
    await start.click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "ask_choice_answer"));
    assert.deepEqual((await calls()).find((c) => c.command === "ask_choice_answer").args, {
      answer: { model_id: "claude-sonnet", response_language: "it" },
      question: 3,
    });
    await finish();
  });

  test("nothing pending", async () => {
    const { page, finish } = await open("ask-choice", { ask_choice_current: ok(null) });
    await page.getByText("There is nothing to choose right now.").waitFor();
    await checkPage(page, "ask-choice");
    await finish();
  });
});

describe("ask-retry", () => {
  test("the message is shown as text, and Retry answers the tagged question", async () => {
    const { page, calls, finish } = await open("ask-retry", {
      ask_retry_current: ok({ message: "The provider said: <b>rate limited</b><img src=x>", question: 5 }),
      ask_retry_answer: ok(null),
    });
    await page.locator(".message").waitFor();
    assert.equal(await page.locator(".message").textContent(), "The provider said: <b>rate limited</b><img src=x>");
    assert.equal(await page.locator("main img, main b").count(), 0);
    await checkPage(page, "ask-retry");
    await shot(page, "ask-retry");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "ask_retry_answer"));
    assert.deepEqual((await calls()).find((c) => c.command === "ask_retry_answer").args, { answer: { retry: true }, question: 5 });
    await finish();
  });

  test("the longest message scrolls inside the window and leaves the buttons in it", async () => {
    const { page, finish } = await open("ask-retry", {
      ask_retry_current: ok({ message: "The provider answered with an error that goes on and on. ".repeat(20), question: 2 }),
      ask_retry_answer: ok(null),
    });
    await page.locator(".message").waitFor();
    assert.equal([...(await page.locator(".message").textContent())].length, 600);
    for (const name of ["Retry", "Cancel"]) {
      const box = await page.getByRole("button", { name }).boundingBox();
      assert.ok(box.y + box.height <= 200, `${name} below the window: ${box.y + box.height}`);
    }
    await checkPage(page, "ask-retry");
    await shot(page, "ask-retry-long");
    await finish();
  });

  test("a failed answer lets the user try again", async () => {
    const { page, finish } = await open("ask-retry", {
      ask_retry_current: ok({ message: "", question: 1 }),
      ask_retry_answer: fail("invalid_params", "That is not an answer this window can give."),
    });
    await page.getByText("The summary could not be created. Try again?").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "ask_retry_answer"));
    await page.waitForFunction(() => !document.querySelector("button").disabled);
    await finish();
  });
});

// The guide's tallest states, in each of its four languages, in the window's own size: everything
// shows without scrolling.
describe("windows that fit", () => {
  const notAsked = { microphone: "never_asked", screen: "never_asked" };
  const states = [
    ["first start", notAsked, {}, false],
    ["the microphone refused, a download failed", { microphone: "denied", screen: "never_asked" },
      { campplus: { state: "failed", error_kind: "no_space", message: "Not enough free space: 1.2 GB needed" } }, false],
    ["the screen not active yet, asked again, while downloading", { microphone: "granted", screen: "requested" },
      { campplus: { state: "downloading", bytes_done: 5_000_000, bytes_total: 28_000_000 } }, true],
  ];
  test("welcome: the tallest states in it, en, es and fr", async () => {
    for (const lang of ["it", "en", "es", "fr"]) {
      for (const [name, perm, progress, askAgain] of states) {
        const answer = { ...perm, all_granted: false, language: lang };
        const { page, finish } = await open("welcome", {
          models_status: ok({ available: true, status: { models: MODELS }, progress }),
          permissions_status: ok(answer),
          permissions_request: ok(answer),
          permissions_open_settings: ok(null),
        });
        await page.locator(".summary").waitFor();
        await page.locator("#perm-screen .state").waitFor();
        if (askAgain) {
          await page.locator("#perm-screen button[data-action=again]").click();
          await page.locator("#perm-screen .notice").waitFor();
        }
        const box = await page.evaluate(() => ({ sh: document.documentElement.scrollHeight, h: window.innerHeight }));
        assert.ok(box.sh <= box.h, `welcome, ${name}, ${lang}: ${box.sh} > ${box.h}`);
        // French has the longest texts: its pages get the full check and a picture.
        if (lang === "fr") {
          await checkPage(page, "welcome");
          await shot(page, `welcome-fits-fr-${states.findIndex((s) => s[0] === name)}`);
        }
        await finish();
      }
    }
  });

  test("doctor: many long checks, the permissions to set up and the buttons", async () => {
    const checks = Array.from({ length: 14 }, (_, i) => ({ id: `check_${i}`, ok: i % 3 !== 0, detail: "a detail long enough to wrap onto a second line of the box ".repeat(2) }));
    const { page, finish } = await open("doctor", {
      app_info: ok({ version: "0.3.0", home: "/home/ana", features: null }),
      permissions_status: ok({ microphone: "denied", screen: "requested", all_granted: false }),
      doctor_run: ok({ ok: false, checks, usage: null }),
    });
    await page.getByRole("button", { name: "Set up permissions…" }).waitFor();
    const box = await page.evaluate(() => ({ sh: document.documentElement.scrollHeight, h: window.innerHeight }));
    assert.ok(box.sh <= box.h, `doctor: ${box.sh} > ${box.h}`);
    const run = await page.getByRole("button", { name: "Run again" }).boundingBox();
    assert.ok(run.y + run.height <= box.h, "Run again below the window");
    await checkPage(page, "doctor");
    await shot(page, "doctor-many-checks");
    await finish();
  });

  test("settings: the longest texts of a build without summaries", async () => {
    const { page, finish } = await open(
      "settings",
      settingsAnswers({
        config_get: ok({ ...CONFIG, config: { ...CONFIG.config, recordings_dir: `/home/ana/${"Meetings and calls/".repeat(8)}Quillon Recordings`, ui: {} } }),
        app_info: ok({ version: "0.3.0", home: "/home/ana", features: [] }),
        autostart_status: ok({ state: "approval" }),
      }),
    );
    await page.locator(".folder").waitFor();
    await page.getByText("Available in a later version.").waitFor();
    const box = await page.evaluate(() => ({ sh: document.documentElement.scrollHeight, h: window.innerHeight }));
    assert.ok(box.sh <= box.h, `settings: ${box.sh} > ${box.h}`);
    await checkPage(page, "settings");
    await finish();
  });
});

describe("dark appearance", () => {
  test("the welcome window in dark mode", async () => {
    const { page, finish } = await open(
      "welcome",
      { models_status: ok(status(MODELS)), permissions_status: ok({ microphone: "granted", screen: "never_asked", all_granted: false }) },
      { colorScheme: "dark" },
    );
    await page.getByRole("button", { name: "Download models" }).waitFor();
    await checkPage(page, "welcome");
    await shot(page, "welcome-dark");
    await finish();
  });
});
