// The one road from a page to the shell.
//
// The shell's window host injects, before any page script runs, a frozen global
//   window.__QUILLON_INTERNALS__ = { invoke(command, args) }
// whose invoke sends one named command with its argument object to the shell and returns a
// promise: resolved with the command's JSON result, rejected with its error object
// {kind, message} (or a plain text of the bridge's own). That global is the bridge's internal
// invoke function; no other global of the host is exposed, and pages never touch it directly:
// they call `invoke` below, which gives every failure the same {kind, message} shape.

const NO_SHELL_MESSAGE = "This window is not running inside Quillon.";
const FALLBACK_MESSAGE = "Something went wrong.";

export function normalizeError(e) {
  if (typeof e === "string") return { kind: "error", message: e };
  if (e !== null && typeof e === "object" && typeof e.message === "string") {
    return { kind: typeof e.kind === "string" ? e.kind : "error", message: e.message };
  }
  return { kind: "error", message: FALLBACK_MESSAGE };
}

export function invoke(command, args = {}) {
  const internals = globalThis.__QUILLON_INTERNALS__;
  const call = internals !== null && typeof internals === "object" ? internals.invoke : undefined;
  if (typeof call !== "function") {
    return Promise.reject({ kind: "no_shell", message: NO_SHELL_MESSAGE });
  }
  let pending;
  try {
    pending = call.call(internals, command, args);
  } catch (e) {
    return Promise.reject(normalizeError(e));
  }
  return Promise.resolve(pending).catch((e) => {
    throw normalizeError(e);
  });
}
