// What the About window shows, and which links it may open.
import { HEADER, LIBRARIES, MODELS } from "../data/components.js";
import { ENGINE_LIBRARIES, SHELL_LIBRARIES } from "../data/third-party.js";

// The only hosts a link of this window may lead to, compared exactly.
export const LINK_HOSTS = Object.freeze([
  "creativecommons.org",
  "github.com",
  "huggingface.co",
  "opensource.org",
  "quillon.app",
  "www.apache.org",
]);

export function versionText(version) {
  const v = typeof version === "string" ? version.trim() : "";
  return `Version ${v || "dev"}`;
}

export function header(version) {
  return { ...HEADER, versionText: versionText(version) };
}

export function noticeLine() {
  return "Quillon records and transcribes on your computer. It is built on the work of others, listed here with their licences.";
}

function item(c) {
  return {
    name: c.name,
    useLine: `${c.use} · ${c.licence}`,
    holderLine: c.copyright ? c.copyright : `Copyright holder: ${c.holder}`,
    note: c.note ?? null,
    links: [
      { text: "Source", url: c.url },
      { text: `${c.licence} licence`, url: c.licenceUrl },
    ],
  };
}

export function sections() {
  return [
    { title: "Models", items: MODELS.map(item) },
    { title: "Libraries", items: LIBRARIES.map(item) },
  ];
}

export function libraryRows() {
  return [...ENGINE_LIBRARIES, ...SHELL_LIBRARIES].map((l) => `${l.name} ${l.version} — ${l.licence}`);
}

// https only, no user name, password or port, and a host on the list.
export function linkAllowed(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  return u.protocol === "https:" && u.username === "" && u.password === "" && u.port === "" && LINK_HOSTS.includes(u.hostname);
}
