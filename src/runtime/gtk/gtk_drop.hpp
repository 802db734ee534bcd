#pragma once
// Files and folders dropped onto a window's web view. The web view goes on handling the drop
// as before (the page may see it); this only learns the dropped items' local paths.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace mirv {

using dropped_paths_handler = std::function<void(const std::vector<std::string>& paths)>;

// Calls `on_drop` once for every drop onto `view` that carries local files (file: URIs), with
// their paths in the order dropped. Drags that pass over the view without a drop call nothing.
void watch_file_drops(WebKitWebView* view, dropped_paths_handler on_drop);

}  // namespace mirv
