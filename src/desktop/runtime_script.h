// The window's own script, served at kRuntimeScriptPath: the page header (or
// any element marked data-window-drag) moves the window, controls inside it
// excluded; a double click there maximises or restores the window.
#pragma once

#include <string_view>

namespace desktop {

inline constexpr std::string_view kRuntimeScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.korvelDrag) return;
  const region = 'header, [data-window-drag]';
  const controls = 'button, a, input, select, textarea, label, summary, [role="button"], [contenteditable], [data-no-drag]';
  const inRegion = (e) => {
    const t = e.target instanceof Element ? e.target : null;
    return t !== null && t.closest(region) !== null && t.closest(controls) === null;
  };
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e)) return;
    e.preventDefault();
    handlers.korvelDrag.postMessage('drag');
  });
  document.addEventListener('dblclick', (e) => {
    if (e.button !== 0 || !inRegion(e)) return;
    handlers.korvelMaximize.postMessage('maximize');
  });
})();
)js";

}  // namespace desktop
