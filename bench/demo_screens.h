// deps: zox_installer_ui zox_demo
#pragma once
// The installer's screens over the demonstration engine, reached the way a
// person at the keyboard gets there; shared by the frame benchmarks.

#include <chrono>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "installer/diagnostics/debug_session.h"
#include "installer/demo/demo_engine.h"
#include "installer/ui/chrome.h"
#include "installer/ui/keyboard_detection.h"
#include "installer/ui/layout_tree.h"
#include "installer/ui/list_lookups.h"
#include "installer/ui/screen_state.h"
#include "installer/ui/ui_model.h"
#include "installer/ui/ui_requests.h"
#include "installer/demo/debug_demo_tasks.h"

namespace zox::bench {

enum class Heavy { welcome, keymaps, timezones, summary, progress };

// A model walked over the demonstration engine to one of the heavy screens,
// the way a person at the keyboard gets there.
struct DemoScreens {
  explicit DemoScreens(Heavy screen) {
    session.task_ops = &demo_debug_task_ops();
    model.keyboard_source = choose_keyboard_source(demo_describe(engine).flags, /* console_mode_readable= */ false);
    if (screen == Heavy::welcome) return;
    select(1);  // Install Zox
    wait_for(Screen::network);
    select(0);  // wired
    wait_for(Screen::keyboard);
    open_manual_keymap_list(model);
    if (screen == Heavy::keymaps) return;
    key(KeyKind::enter);
    wait_for(Screen::timezone);
    if (screen == Heavy::timezones) return;
    key(KeyKind::enter);
    key(KeyKind::enter);  // host name as offered
    type("ada");
    key(KeyKind::enter);
    type("user secret");
    key(KeyKind::enter);
    type("root secret");
    key(KeyKind::enter);
    wait_for(Screen::disk);
    for (uint64_t n = 0; n < disk_row_count(model); ++n) {
      DiskRow row = disk_entry_at(model, n);
      if (row.is_target && !row.reason && !inventory_snapshot(model).disks[row.disk_index].detail) {
        select(n);
        break;
      }
    }
    wait_for(Screen::encryption);
    select(0);  // no encryption
    while (model.screen != Screen::summary || model.plan_pending) {
      if (model.screen == Screen::boot_default) select(0);
      step();
    }
    if (screen == Heavy::summary) return;
    select(1);  // install
    wait_for(Screen::progress);
  }

  void key(KeyKind kind) { (void)handle_key(model, KeyEvent::of(kind)); }
  void select(uint64_t row) {
    model.cursor = row;
    key(KeyKind::enter);
  }
  void type(std::string_view text) {
    for (char c : text) (void)handle_key(model, KeyEvent::typed(std::string_view(&c, 1)));
  }
  void step() {
    if (!poll_backend_events(model)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void wait_for(Screen want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model.screen != want && std::chrono::steady_clock::now() < deadline) step();
  }

  DemoEngine engine = make_demo_engine();
  DebugSession session{SessionKind::demo};
  UiModel model{demo_backend_interface(engine), &session};
};

inline Screen screen_of(Heavy heavy) {
  switch (heavy) {
    case Heavy::welcome: return Screen::welcome;
    case Heavy::keymaps: return Screen::keyboard;
    case Heavy::timezones: return Screen::timezone;
    case Heavy::summary: return Screen::summary;
    case Heavy::progress: return Screen::progress;
  }
  return Screen::welcome;
}

}  // namespace zox::bench
