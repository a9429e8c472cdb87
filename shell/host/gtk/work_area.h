// The part of the screen a window may take: the primary monitor without the desktop's panels.
// Shared by the desktop (the menu's own window) and the page-window module.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace quillon::host::gtk {

// The frame a window manager adds around a window (title bar and borders) is known only once the
// window is shown; this much of the work area is kept free for it.
inline constexpr int kFrameAllowance = 40;

// Unknown without a display or a monitor.
inline std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace quillon::host::gtk
