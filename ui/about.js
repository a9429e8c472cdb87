// The About window: name, version, terms, and the work Quillon is built on, with licences.
import { invoke } from "./lib/bridge.js";
import { $, el, fill } from "./lib/dom.js";
import * as about from "./rules/about.js";

function link(text, url, label) {
  return el("a", {
    href: url,
    text,
    "aria-label": label,
    onclick: (e) => {
      e.preventDefault();
      if (about.linkAllowed(url)) invoke("open_link", { url }).catch(() => {});
    },
  });
}

function draw(version) {
  const h = about.header(version);
  const rows = about.libraryRows();
  fill($("app"),
    el(
      "header",
      { class: "about-head" },
      el("h1", { text: h.product }),
      el("p", { class: "version selectable", text: h.versionText }),
      el("p", { text: h.tagline }),
      el("p", { class: "muted", text: h.copyright }),
      link(h.termsText, h.termsUrl),
    ),
    el(
      "div",
      { class: "about-credits" },
      el("p", { text: about.noticeLine() }),
      ...about.sections().map((s) =>
      el(
        "section",
        { "aria-label": s.title },
        el("h2", { text: s.title }),
        s.items.map((item) =>
          el(
            "div",
            { class: "about-item" },
            el("div", {}, el("strong", { text: item.name })),
            el("div", { class: "muted", text: item.useLine }),
            el("div", { class: "muted small", text: item.holderLine }),
            item.note && el("div", { class: "muted small", text: item.note }),
            el(
              "div",
              { class: "links small" },
              item.links.map((l) => link(l.text, l.url, `${item.name}: ${l.text}`)),
            ),
          ),
        ),
      ),
    ),
      el("details", {}, el("summary", { text: `All libraries (${rows.length})` }), el("ul", { class: "selectable" }, rows.map((r) => el("li", { text: r })))),
    ),
  );
}

async function start() {
  let version = "";
  try {
    const info = await invoke("app_info");
    if (info && typeof info.version === "string") version = info.version;
  } catch {
    /* shown as dev */
  }
  draw(version);
}

draw("");
start();
