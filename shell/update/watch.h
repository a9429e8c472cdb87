#pragma once
// The start of the new tree's shell after an update's swap, watched by a process of its own that
// puts the old tree back when the new shell does not come up. The new shell says that it started
// through a descriptor only its watcher holds.
#include <chrono>
#include <string>

namespace quillon::update {

// After install_tree swapped a tree in this process: starts `executable` (the new tree's shell)
// once this process has ended, from a watcher process of its own, with its standard error going to
// the file `error_log` (none when empty). The new shell has `grace` to say that it started
// (report_started); when it ends first or has not said so by then, it is stopped, the old tree is
// put back in place and its shell started instead. False, with nothing started, when this process
// swapped no tree or the watch cannot be set up: the caller then starts `executable` itself.
bool relaunch_installed(const std::string& executable, std::chrono::milliseconds grace,
                        const std::string& error_log = {});

// Takes the watch of a shell that an update's watcher started: the pipe that the environment names
// with the watcher's pid. For the start of main, before any thread or child exists, since it
// changes the environment: the variable goes, so that nothing this shell starts inherits it. The
// pipe is kept (close-on-exec) only when its watcher is this process's parent; otherwise (the
// watcher ended first) it is closed, where it would stay open for the shell's whole life.
void take_watch();

// Whether this start took a watch that has not been reported yet.
bool watched();

// Tells the watcher, once, that this shell has started, and from then on sends this shell's
// standard error where it went before the update (nowhere): the watch is over. Nothing for a start
// without a watch.
void report_started();

}  // namespace quillon::update
