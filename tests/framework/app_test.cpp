/*
 * Drives the framework's App in the test's own thread: windows, events, page calls and the loop's
 * end are exercised, then compared with exact logs, error texts and JSON. Tests make hidden
 * windows with options(), act on them, and call run_pending() where queued window events or
 * messages must reach their listeners before a check. Page calls go through request(), which
 * builds the call, and call(), which invokes it, drains the queue and returns the answer. Calls
 * that need grants are made after set_capabilities(), since the capability table decides them by
 * window label and page origin. EventLog and RecordingSink collect what was delivered, so order
 * and count are checked together.
 */
#include "framework/app.h"
#include "framework/process_plugin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "platform/sim/desktop.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

using base::json::Value;

// Stands in for a program's shared state. The number tells two instances apart, which shows which
// of two registrations was kept.
struct Services {
  int value = 0;
};

// The work area starts at the monitor's own corner and is 80 pixels shorter, as if a bar lay along
// the bottom: a height of 2160 gives a work height of 2080. The height must be at least 80,
// because the subtraction is unsigned and would wrap.
Monitor make_monitor(std::int32_t x, std::uint32_t w, std::uint32_t h, double scale, bool primary) {
  Monitor m;
  m.position = {x, 0};
  m.size = {w, h};
  m.work_position = {x, 0};
  m.work_size = {w, h - 80};
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

// Windows start hidden, so creating one takes no focus and puts nothing in an event log. A test
// that needs a visible window calls show() itself, and the events that follow have a known cause.
WindowOptions options(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.visible = false;
  return o;
}

// Records every window event with the label it came from.
struct EventLog {
  // Holds one "label what" line per event in order of delivery, so one vector comparison checks
  // which events came, from which window and in what order.
  std::vector<std::string> entries;
  // The listener captures this log's address, so the log must not be moved or copied elsewhere
  // after attaching. Events sent before the call are not recorded.
  void attach(App& app) {
    app.on_window_event([this](Window& w, const WindowEvent& e) {
      // Stays empty for a kind that no branch below knows. Such an event still adds an entry, the
      // label and a space, so an unexpected event breaks the exact comparison instead of passing
      // unseen.
      std::string what;
      if (std::holds_alternative<WindowEvent::CloseRequested>(e.kind)) what = "close-requested";
      if (std::holds_alternative<WindowEvent::Destroyed>(e.kind)) what = "destroyed";
      if (auto* f = std::get_if<WindowEvent::Focused>(&e.kind)) what = f->focused ? "focused" : "blurred";
      if (auto* m = std::get_if<WindowEvent::Moved>(&e.kind))
        what = fmt::format("moved {},{}", m->position.x, m->position.y);
      if (auto* r = std::get_if<WindowEvent::Resized>(&e.kind))
        what = fmt::format("resized {}x{}", r->size.width, r->size.height);
      // Records the number of paths but not the phase, so an enter and a drop of the same files
      // would read alike here. The drop test has its own listener for that reason.
      if (auto* d = std::get_if<DragDrop>(&e.kind)) what = fmt::format("drop {}", d->paths.size());
      entries.push_back(w.label() + " " + what);
    });
  }
};

TEST(App, ManagedStateIsRegisteredOnceAndNamesTheMissingInput) {
  App app;
  EXPECT_FALSE(app.state<Services>("services", "get_preferences").ok());
  // The error names both the field and the command passed to state(), so the text is compared
  // whole: a swap of the two arguments would show.
  EXPECT_EQ(app.state<Services>("services", "get_preferences").error(),
            "state not managed for field `services` on command `get_preferences`. You must call `.manage()` before "
            "using this command");
  ASSERT_TRUE(app.manage(std::make_shared<Services>(Services{7})));
  // A second object of the same type is refused and the first stays. The lookup after it must
  // therefore give 7; an 8 would mean that holders of the first object and later callers see
  // different state.
  EXPECT_FALSE(app.manage(std::make_shared<Services>(Services{8})));
  EXPECT_EQ(app.try_state<Services>()->value, 7);
}

TEST(App, WindowLabelsMustNameAnOrigin) {
  struct Case {
    std::string label;
    bool ok;
  };
  // Accepted labels are made of lowercase letters, digits and inner hyphens, 1 to 63 characters
  // long. The last two rows fix the limit from both sides: 64 letters fail and 63 pass. Capitals,
  // underscores, dots and a hyphen at either end fail.
  const Case cases[] = {{"main", true},
                        {"result-card", true},
                        {"code-review-window-3", true},
                        {"", false},
                        {"Main", false},
                        {"tray_popup", false},
                        {"-main", false},
                        {"main-", false},
                        {"a.b", false},
                        {std::string(64, 'a'), false},
                        {std::string(63, 'a'), true}};
  for (const auto& c : cases) EXPECT_EQ(valid_window_label(c.label), c.ok) << c.label;

  App app;
  // The result is dropped, yet the label stays taken for the second attempt: the app itself keeps
  // the window alive, not the returned handle.
  ASSERT_TRUE(app.create_window(options("main")).ok());
  auto again = app.create_window(options("main"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a window with label `main` already exists");
  auto orphan = options("wechat-auth");
  // An owner is given by label and must exist when the window is created. No window is called
  // "nobody", so creation fails instead of making a window without its owner.
  orphan.owner = "nobody";
  EXPECT_FALSE(app.create_window(orphan).ok());
}

TEST(App, PreventedCloseKeepsTheWindowAndAnUnpreventedOneDestroysIt) {
  App app;
  EventLog log;
  // Attached before the listener that prevents the close, and it still records main's request:
  // preventing the close stops the destruction, not the event.
  log.attach(app);
  app.on_window_event([](Window& w, const WindowEvent& e) {
    if (auto* c = std::get_if<WindowEvent::CloseRequested>(&e.kind); c && w.label() == "main")
      c->request.prevent_close();
  });
  auto main = app.create_window(options("main")).value();
  auto card = app.create_window(options("result-card")).value();

  // close() succeeds even where the close will be prevented. It reports that the request was made;
  // whether the window goes is known after the queue has run.
  ASSERT_TRUE(main->close().ok());
  ASSERT_TRUE(card->close().ok());
  app.run_pending();

  // The app gives back the very handle that create_window returned, so main was kept and not made
  // anew.
  EXPECT_EQ(app.get_window("main"), main);
  EXPECT_EQ(app.get_window("result-card"), nullptr);
  // The test's handle keeps the card object readable after the app has let go of it. Operations on
  // it then answer with the destroyed text, so holders of old handles get an error and need not
  // ask the app first.
  EXPECT_TRUE(card->is_destroyed());
  EXPECT_EQ(card->show().error(), kWindowDestroyedText);
  // Both requests come before the card's destruction, although the card's close was granted. The
  // destroyed event is queued behind what already waits, so a listener can still hear from other
  // windows in between.
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"main close-requested", "result-card close-requested", "result-card destroyed"}));
}

TEST(App, ListenersHearWhenAShownWindowHidesOrItsPageDisconnects) {
  App app;
  std::vector<std::string> heard;
  // Both causes come through this one listener. There is no run_pending() in this test, so the
  // listener has been called by the time hide() or page_bridge_closed() returns.
  app.on_page_away([&](const std::string& label, PageAway why, PageId page) {
    heard.push_back(fmt::format("{} {} {}", label, why == PageAway::WindowHidden ? "hidden" : "disconnected", page));
  });
  auto main = app.create_window(options("main")).value();
  ASSERT_TRUE(main->hide().ok());  // never shown: nothing went away
  ASSERT_TRUE(main->show().ok());
  ASSERT_TRUE(main->hide().ok());
  ASSERT_TRUE(main->hide().ok());  // already hidden
  // The fault makes the next hide() fail with this text. The window then stays visible, and a
  // listener told otherwise would end work that the page still shows.
  main->set_fault(WindowFault::Hide, "refused");
  ASSERT_TRUE(main->show().ok());
  EXPECT_FALSE(main->hide().ok());  // still shown
  // No window called "capsule" was made in this test: the report of a closed bridge is passed on
  // by label and page number without asking for a window.
  app.page_bridge_closed("capsule", 7);
  // Of four hide() calls one is heard, the one that changed a visible window. Its page number is
  // 0, because hiding concerns the window and not a particular page in it.
  EXPECT_EQ(heard, (std::vector<std::string>{"main hidden 0", "capsule disconnected 7"}));
}

TEST(App, WhatAPageStartedEndsWithThatPageOrItsWindowHiding) {
  // The holder is page 2 of main, so page 1 in the cases is an earlier page of the same window.
  const PageRef holder{"main", 2};
  struct Case {
    const char* label;
    PageAway why;
    PageId page;
    bool ends;
  };
  // A closed bridge must match both label and page number; a hidden window matches by label alone.
  // So main hidden with page 0 ends the work of page 2, while a late disconnect of page 1 must not
  // end what its successor started.
  for (const Case& c : {Case{"main", PageAway::BridgeClosed, 2, true}, Case{"main", PageAway::WindowHidden, 0, true},
                        Case{"main", PageAway::BridgeClosed, 1, false},  // the page a reload replaced
                        Case{"capsule", PageAway::BridgeClosed, 2, false},
                        Case{"capsule", PageAway::WindowHidden, 0, false}}) {
    EXPECT_EQ(ends_with(holder, c.label, c.why, c.page), c.ends) << c.label << " " << c.page;
  }
}

TEST(App, APageReloadReachesItsHooksOnlyForAWindowThatExists) {
  App app;
  std::vector<std::string> reloads;
  app.on_page_reload([&](const std::string& label) { reloads.push_back(label); });
  // The same text is expected before the window exists and after it is destroyed. The single entry
  // at the end proves that neither refused reload reached the hook.
  EXPECT_EQ(app.reload_page("tray-popup").error(), "window not found");
  auto popup = app.create_window(options("tray-popup")).value();
  ASSERT_TRUE(app.reload_page("tray-popup").ok());
  ASSERT_TRUE(popup->destroy().ok());
  EXPECT_EQ(app.reload_page("tray-popup").error(), "window not found");
  EXPECT_EQ(reloads, std::vector<std::string>{"tray-popup"});
}

TEST(App, FocusMovesBetweenWindowsAndIsLostToOtherApplications) {
  App app;
  EventLog log;
  log.attach(app);
  auto main = app.create_window(options("main")).value();
  auto capsule_options = options("capsule");
  // With focus off, showing the capsule must leave the focus with main. Without this the log would
  // hold a blur of main and a focus of the capsule before the popup appears.
  capsule_options.focus = false;
  auto capsule = app.create_window(capsule_options).value();
  auto popup = app.create_window(options("tray-popup")).value();

  ASSERT_TRUE(main->show().ok());
  ASSERT_TRUE(capsule->show().ok());  // a no-focus window leaves the focus where it is
  ASSERT_TRUE(popup->show().ok());
  app.run_pending();
  EXPECT_FALSE(main->is_focused());
  EXPECT_TRUE(popup->is_focused());
  EXPECT_FALSE(capsule->is_focused());

  // Takes the focus away from the program with no window of its own gaining it, so the log ends
  // the popup's turn with a blur and no matching focus.
  app.focus_elsewhere();
  app.run_pending();
  EXPECT_FALSE(popup->is_focused());
  // Hidden windows cannot take the focus.
  ASSERT_TRUE(main->hide().ok());
  // Asking for the focus while hidden is not an error: the call succeeds and changes nothing. That
  // is why the log below has no second "main focused".
  ASSERT_TRUE(main->set_focus().ok());
  app.run_pending();
  EXPECT_FALSE(main->is_focused());
  // The window losing the focus hears it first, as on Windows.
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"main focused", "main blurred", "tray-popup focused", "tray-popup blurred"}));
}

TEST(App, AWindowNavigatesWithinItsKindAndTellsItsClientAreaOrigin) {
  App app;
  auto o = options("wechat-auth");
  o.url = WindowUrl::external("https://a.example.com/one");
  // A logical position equals the physical one at scale 1, which is the scale here as no monitors
  // were set: {40, 60} comes back as {40, 60}.
  o.position = LogicalPosition{40, 60};
  auto w = app.create_window(o).value();
  std::vector<std::string> changes;
  // Stores the address the window has when the change is announced, so the new one must be in
  // place before listeners run.
  app.on_window_changed([&](const Window& changed) { changes.push_back(changed.url().target); });

  ASSERT_TRUE(w->navigate("https://a.example.com/two"));
  EXPECT_EQ(w->url().target, "https://a.example.com/two");
  EXPECT_TRUE(w->is_remote()) << "an outside page stays outside";
  EXPECT_EQ(changes, std::vector<std::string>{"https://a.example.com/two"});
  // The refused navigation must leave the former address, here ending in "two". A window that took
  // the new address first would report a page it does not show.
  w->set_fault(WindowFault::Navigate, "blocked");
  EXPECT_EQ(w->navigate("https://a.example.com/three").error(), "blocked");
  EXPECT_EQ(w->url().target, "https://a.example.com/two");

  EXPECT_EQ(w->inner_position().value(), w->outer_position()) << "the stand-in draws no frame";
  EXPECT_EQ(w->inner_position().value(), (PhysicalPosition{40, 60}));
  w->set_fault(WindowFault::InnerPosition, "no client rect");
  EXPECT_EQ(w->inner_position().error(), "no client rect");
  // Passing no text clears the fault. It has to go before the window is destroyed, or the next
  // error could be the injected one and prove nothing about destruction.
  w->set_fault(WindowFault::InnerPosition, std::nullopt);
  ASSERT_TRUE(w->destroy());
  EXPECT_EQ(w->inner_position().error(), std::string(kWindowDestroyedText));
  EXPECT_FALSE(w->navigate("https://a.example.com/four"));
}

TEST(App, AnOutsidePageHeldToItsAllowedPagesGoesNowhereElse) {
  App app;
  auto o = options("wechat-auth");
  o.url = WindowUrl::external("https://a.example.com/start?x=1");
  // Each entry ties a host to a path; the two lists do not mix. "/start" is allowed on
  // a.example.com but refused on b.example.com, as the cases show.
  o.allowed_pages = {{"a.example.com", "/start"}, {"b.example.com", "/done"}};
  auto w = app.create_window(o).value();
  struct Case {
    std::string url;
    bool allowed;
  };
  // The query and fragment do not count, nor does the case of scheme and host, and an explicit
  // port 443 equals none. The path must match exactly, so "/done/" is refused. Another scheme or
  // port, a user name before the host, or a host that merely begins or ends like an allowed one is
  // refused too.
  const Case cases[] = {
      {"https://b.example.com/done?code=c1&state=s#top", true},
      {"HTTPS://A.Example.com:443/start", true},
      {"https://b.example.com/done/", false},
      {"https://b.example.com/start", false},
      {"http://b.example.com/done", false},
      {"https://b.example.com:8443/done", false},
      {"https://me@b.example.com/done", false},
      {"https://b.example.com.evil.example/done", false},
      {"https://xb.example.com/done", false},
      {"https://evil.example/done?code=c2", false},
      {"javascript:alert(1)", false},
      {"not an address", false},
  };
  // Follows the address the window should show, starting from the one it was created with. Allowed
  // rows replace it, so refused rows after them are checked against the latest accepted address
  // and not the first.
  std::string last = o.url.target;
  for (const Case& c : cases) {
    // Opened anew for each address, so a refusal logged for an earlier row cannot satisfy the
    // check of a later one.
    base::CapturedLines log;
    auto went = w->navigate(c.url);
    EXPECT_EQ(went.ok(), c.allowed) << c.url;
    if (c.allowed) last = c.url;
    // An accepted address is kept as it was written, capitals and port included. It is normalised
    // for the comparison with the allowed pages, not for storage.
    EXPECT_EQ(w->url().target, last) << c.url << ": a refused address leaves the page where it was";
    EXPECT_EQ(log.contains_fragment("refused"), !c.allowed) << c.url;
  }

  base::CapturedLines log;
  EXPECT_EQ(w->navigate("https://evil.example/steal?code=c3").error(), "navigation to evil.example refused");
  EXPECT_TRUE(log.contains("[framework] wechat-auth: navigation to evil.example refused"));
  EXPECT_FALSE(log.contains_fragment("c3")) << "the address may carry a sign-in code: only its host is logged";
  EXPECT_FALSE(log.contains_fragment("steal"));

  // Its first address is held to the same pages.
  auto stray = options("stray");
  // The path "/start" is on the list but its host is not, so creation itself fails and the label
  // stays free of any window.
  stray.url = WindowUrl::external("https://evil.example/start");
  stray.allowed_pages = o.allowed_pages;
  EXPECT_FALSE(app.create_window(stray).ok());
  EXPECT_EQ(app.get_window("stray"), nullptr);

  // Without a list an outside page goes anywhere; the program's pages are never held to one.
  auto unheld = options("unheld");
  unheld.url = WindowUrl::external("https://c.example.com/");
  EXPECT_TRUE(app.create_window(unheld).value()->navigate("https://anywhere.example/x").ok());
  auto page = options("capsule");
  page.url = WindowUrl::app("capsule.html");
  page.allowed_pages = o.allowed_pages;
  EXPECT_TRUE(app.create_window(page).value()->navigate("capsule.html?again").ok());
}

TEST(App, GeometryFollowsTheScaleOfTheMonitorUnderTheWindow) {
  App app;
  // Two monitors side by side: the first covers x from 0 to 3839 at scale 2, the second begins at
  // 3840 at scale 1. A window's x therefore decides its scale.
  app.set_monitors({make_monitor(0, 3840, 2160, 2.0, true), make_monitor(3840, 1920, 1080, 1.0, false)});
  EventLog log;
  log.attach(app);
  auto o = options("capsule");
  o.inner_size = {280, 44};
  o.min_inner_size = LogicalSize{100, 40};
  auto w = app.create_window(o).value();

  // Sizes are given in logical units and kept in physical pixels: 280 by 44 at scale 2 becomes 560
  // by 88, and dividing by the scale gives the logical size back.
  EXPECT_EQ(w->inner_size(), (PhysicalSize{560, 88}));
  EXPECT_EQ(w->logical_inner_size(), (LogicalSize{280, 44}));
  EXPECT_DOUBLE_EQ(w->scale_factor(), 2.0);
  // 820 and 1020 times the scale of 2 give 1640 and 2040. The scale is taken from the monitor the
  // window is on before the move.
  ASSERT_TRUE(w->set_position(LogicalPosition{820, 1020}).ok());
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{1640, 2040}));
  ASSERT_TRUE(w->set_size(LogicalSize{10, 10}).ok());  // clamped to the minimum
  // The minimum is logical as well: 10 by 10 is raised to 100 by 40 first, then scaled by 2 to 200
  // by 80.
  EXPECT_EQ(w->inner_size(), (PhysicalSize{200, 80}));

  // A physical position is used as it is. An x of 4000 lies past 3840, so the window is now on the
  // second monitor and its scale drops to 1.
  ASSERT_TRUE(w->set_position(PhysicalPosition{4000, 100}).ok());
  ASSERT_TRUE(w->current_monitor().has_value());
  EXPECT_EQ(w->current_monitor()->position.x, 3840);
  EXPECT_DOUBLE_EQ(w->scale_factor(), 1.0);
  ASSERT_TRUE(w->set_position(PhysicalPosition{-5000, -5000}).ok());
  // No monitor holds the point -5000, -5000. The answer is then empty, so callers must check it
  // before reading a monitor's fields.
  EXPECT_FALSE(w->current_monitor().has_value());

  ASSERT_TRUE(w->set_always_on_bottom(true).ok());
  // Top and bottom exclude each other: setting one clears the other, so the last call wins.
  ASSERT_TRUE(w->set_always_on_top(true).ok());
  EXPECT_FALSE(w->always_on_bottom());
  app.run_pending();
  // Positions and sizes are logged in physical pixels. Creation and the two stacking calls add no
  // entry.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"capsule moved 1640,2040", "capsule resized 200x80",
                                                   "capsule moved 4000,100", "capsule moved -5000,-5000"}));
}

TEST(App, DropEventsCarryTheirPhaseAndPaths) {
  App app;
  std::vector<std::pair<DragDrop::Phase, std::size_t>> seen;
  app.on_window_event([&](Window&, const WindowEvent& e) {
    if (auto* d = std::get_if<DragDrop>(&e.kind)) seen.emplace_back(d->phase, d->paths.size());
  });
  auto w = app.create_window(options("main")).value();
  // The third field, left empty here, is the drop position. The phase is part of the event, since
  // entering with files and letting them go need different answers from a listener.
  ASSERT_TRUE(w->drop_files({DragDrop::Phase::Enter, {"/tmp/a.txt"}, {}}).ok());
  ASSERT_TRUE(w->drop_files({DragDrop::Phase::Drop, {"/tmp/a.txt", "/tmp/b.txt"}, {}}).ok());
  app.run_pending();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(DragDrop::Phase::Drop, std::size_t{2}));
}

struct RecordingSink : EventSink {
  std::vector<EventMessage> seen;
  // Keeps a copy, because the message is passed by reference and is read by the tests after
  // delivery has ended.
  void deliver(const EventMessage& e) override { seen.push_back(e); }
};

TEST(App, EventsReachTheSinkWithTheirTargetAndTheProgramsListeners) {
  App app;
  auto sink = std::make_shared<RecordingSink>();
  app.add_event_sink(sink);
  std::vector<std::string> heard;
  // The id returned here is what unlisten() needs later. The listener is bound to one event name,
  // so it does not hear "history_record_added".
  auto id = app.listen("agent_card_visibility",
                       [&](const EventMessage& e) { heard.push_back(base::json::write(e.payload)); });

  ASSERT_TRUE(app.emit("agent_card_visibility", Value(base::json::Object{{"visible", false}})).ok());
  ASSERT_TRUE(app.emit_to("main", "history_record_added", Value(1)).ok());
  // The fields are name, payload, source and target. This message comes from a page, so it has a
  // source, while those from emit() have none to check.
  app.page_emitted({"agent_card_visibility", Value(base::json::Object{{"visible", true}}), "agent-card", std::nullopt});
  // The queue is run before unlisten(), so the listener has heard the first messages by the time
  // it is removed.
  app.run_pending();
  app.unlisten(id);
  ASSERT_TRUE(app.emit("agent_card_visibility", Value()).ok());
  app.run_pending();

  // The sink gets four messages: two from the program, one from a page and one after unlisten().
  // The listener hears two of them, as one has another name and one came too late.
  ASSERT_EQ(sink->seen.size(), 4u);
  EXPECT_FALSE(sink->seen[0].target.has_value());
  EXPECT_EQ(sink->seen[1].target, "main");
  EXPECT_EQ(sink->seen[2].source, "agent-card");
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"visible":false})", R"({"visible":true})"}));
}

// Runs one call through the App and returns its answer.
InvokeAnswer call(App& app, InvokeRequest request) {
  // Empty until the responder is used, which tells "no answer" from an answer that holds an error.
  // The responder writes here by reference, so the answer has to arrive before this function
  // returns.
  std::optional<InvokeAnswer> out;
  app.invoke(std::move(request), Responder([&](InvokeAnswer a) { out = std::move(a); }));
  app.run_pending();
  // Reached when neither invoke() nor the queued tasks answered. Throwing fails the test at once,
  // where reading the empty optional would be undefined.
  if (!out) throw std::logic_error("no answer");
  return *out;
}

// Window and webview get the same label. The payload is left as null, which is why "echo" answers
// "null", and the origin is the program's own page unless a test names a remote one.
InvokeRequest request(std::string command, std::string window, main::PageOrigin origin = main::PageOrigin::local()) {
  InvokeRequest r;
  r.command = std::move(command);
  r.window_label = window;
  r.webview_label = window;
  r.origin = std::move(origin);
  return r;
}

TEST(App, CommandsAreCheckedRoutedAndAlwaysAnswered) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  int handled = 0;
  int plugin_runs = 0;
  // Returning true means the handler has taken the call, false passes it on. The responder comes
  // by reference, so it can still be used for a "not found" answer after false.
  app.add_invoke_handler([&](InvokeRequest& r, Responder& out) {
    if (r.command == "echo") {
      ++handled;
      out.resolve(r.payload);
      return true;
    }
    if (r.command == "forgets") return true;  // takes the call and drops its responder
    if (r.command == "throws") throw std::runtime_error("boom");
    return false;
  });
  app.register_plugin_command("plugin:opener|open_url", [&](InvokeRequest& r, Responder out) {
    ++plugin_runs;
    // Answers with the number of scope ids the capability table attached to the grant. The "1"
    // expected for main shows that the grant reached the plugin together with the call.
    out.resolve(Value(static_cast<std::uint64_t>(r.grant.scope_ids.size())));
  });

  struct Case {
    std::string command;
    std::string window;
    main::PageOrigin origin;
    bool ok;
    std::string text;  // the error text, or the answer's JSON
  };
  // Refusal by the table comes before routing: a remote page gets the ACL text for "echo", and so
  // does an unknown plugin command. An unknown plain command from a local page passes the table
  // and ends as not found. A dropped responder and an exception become error answers, so the page
  // does not wait forever.
  const Case cases[] = {
      {"echo", "main", main::PageOrigin::local(), true, "null"},
      {"echo", "wechat-auth", main::PageOrigin::remote("https://open.example/"), false,
       "Command echo not allowed by ACL"},
      {"nope", "main", main::PageOrigin::local(), false, "command nope not found"},
      {"forgets", "main", main::PageOrigin::local(), false, std::string(kNoAnswerText)},
      {"throws", "main", main::PageOrigin::local(), false, "boom"},
      {"plugin:opener|open_url", "main", main::PageOrigin::local(), true, "1"},
      {"plugin:opener|open_url", "wechat-auth", main::PageOrigin::remote("https://open.example/"), false,
       "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:nothing|here", "main", main::PageOrigin::local(), false,
       "Command plugin:nothing|here not allowed by ACL"},
      {"plugin:event|emit", "tray-popup", main::PageOrigin::local(), false,
       "Command plugin:event|emit not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = call(app, request(c.command, c.window, c.origin));
    EXPECT_EQ(answer.ok, c.ok) << c.command << " from " << c.window;
    EXPECT_EQ(answer.ok ? base::json::write(answer.value) : answer.error, c.text) << c.command << " from " << c.window;
  }
  // Two rows name "echo" and two name the opener, but each ran once: the refused calls did not
  // reach the code behind them.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(plugin_runs, 1);
}

TEST(App, PagesEmitThroughTheEventPluginAsTheWindowTheHostNamed) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  auto sink = std::make_shared<RecordingSink>();
  app.add_event_sink(sink);
  struct Case {
    std::string command;
    std::string window;
    Value args;
    std::string error;  // empty: emitted
  };
  // Different checks refuse these rows: result-card lacks the grant for emit_to, while main has it
  // and fails on its arguments. A missing event name gets the same text as a malformed one, and a
  // missing target has its own.
  const Case cases[] = {
      {"plugin:event|emit", "agent-card",
       Value(base::json::Object{{"event", "agent_card_visibility"}, {"payload", true}}), ""},
      {"plugin:event|emit_to", "main", Value(base::json::Object{{"target", "capsule"}, {"event", "ping"}}), ""},
      {"plugin:event|emit_to", "result-card", Value(base::json::Object{{"target", "main"}, {"event", "ping"}}),
       "Command plugin:event|emit_to not allowed by ACL"},
      {"plugin:event|emit", "main", Value(base::json::Object{{"event", "bad name!"}}),
       "invalid event name: only alphanumeric, '-', '/', ':' and '_' are allowed"},
      {"plugin:event|emit", "main", Value(base::json::Object{}),
       "invalid event name: only alphanumeric, '-', '/', ':' and '_' are allowed"},
      {"plugin:event|emit_to", "main", Value(base::json::Object{{"event", "ping"}}),
       "invalid event target: a window label is required"},
  };
  for (const auto& c : cases) {
    auto r = request(c.command, c.window);
    r.payload = c.args;
    auto answer = call(app, std::move(r));
    EXPECT_EQ(answer.ok, c.error.empty()) << c.command << " from " << c.window;
    if (!answer.ok) {
      EXPECT_EQ(answer.error, c.error);
    }
  }
  ASSERT_EQ(sink->seen.size(), 2u);
  // The source is the label of the window that made the request. The arguments hold no such field,
  // so a page cannot speak as another window.
  EXPECT_EQ(sink->seen[0].source, "agent-card");
  EXPECT_EQ(base::json::write(sink->seen[0].payload), "true");
  EXPECT_EQ(sink->seen[1].source, "main");
  EXPECT_EQ(sink->seen[1].target, "capsule");
}

TEST(App, AWindowNamedToHearItsMovesTellsItsOwnPageOnly) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  auto sink = std::make_shared<RecordingSink>();
  app.add_event_sink(sink);
  auto main_window = app.create_window(options("main")).value();
  auto capsule = app.create_window(options("capsule")).value();
  // Opt-in by label: main's moves are sent to its page, while the capsule's move below sends
  // nothing.
  app.send_moves_to_page("main");

  ASSERT_TRUE(main_window->set_position(PhysicalPosition{-30, 200}));
  ASSERT_TRUE(capsule->set_position(PhysicalPosition{5, 6}));
  ASSERT_TRUE(main_window->set_size(LogicalSize{900, 700}));
  ASSERT_TRUE(main_window->set_position(PhysicalPosition{-30, 200})) << "not a move: nothing is sent";
  app.run_pending();
  // Four changes were made and one message is expected: the capsule is not named, a resize is no
  // move, and the repeated position changed nothing.
  ASSERT_EQ(sink->seen.size(), 1u);
  EXPECT_EQ(sink->seen[0].name, kWindowMovedEvent);
  EXPECT_EQ(sink->seen[0].target, "main");
  EXPECT_FALSE(sink->seen[0].source.has_value()) << "sent by the program";
  EXPECT_EQ(base::json::write(sink->seen[0].payload), R"({"x":-30,"y":200})");

  // No page may send it, so none can draw what follows main to a place of its choosing.
  auto fake = request("plugin:event|emit_to", "main");
  // main may use emit_to in general, as the ping test shows, so this refusal comes from the
  // event's name and not from a missing grant.
  fake.payload = Value(base::json::Object{{"target", "main"}, {"event", std::string(kWindowMovedEvent)}});
  auto refused = call(app, std::move(fake));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "event `window_moved` is emitted only by the program");
  EXPECT_EQ(sink->seen.size(), 1u);
}

TEST(App, RunEndsWithTheRequestedOutcome) {
  App app;
  std::thread::id ran_on;
  // Queued before the restart, so it runs first. If its exception left the loop, run() would throw
  // and the restart task would not be reached.
  ASSERT_TRUE(app.run_on_main_thread([&] {
    ran_on = std::this_thread::get_id();
    throw std::runtime_error("a failing task does not stop the loop");
  }));
  // The restart is asked for from inside the loop; run() returns its outcome to the caller, who
  // has to carry it out.
  ASSERT_TRUE(app.run_on_main_thread([&] { app.restart(); }));
  auto outcome = app.run();
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Restart);
  // Nothing queued after the end would run: scheduling says so instead of dropping the task.
  auto late = app.run_on_main_thread([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the event loop has stopped");
  // The loop runs tasks on the thread that called run(), here the test's own, which also counts as
  // the main thread afterwards.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(app.on_main_thread());
}

TEST(Monitor, ReadsTheSimulatedDesktopsMonitorsAndScale) {
  platform::sim::SimDesktop desktop({std::filesystem::temp_directory_path() / "voxella-framework-monitor"});
  // The rectangles are left, top, right and bottom for the monitor and then its work area,
  // followed by the DPI and the primary flag. 192 divided by the standard 96 gives the scale of 2.
  auto primary = desktop.add_monitor({{0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 192, true});
  // A DPI of 0 makes the query fail, and the reader falls back to scale 1 instead of reporting an
  // error. Its left edge is -1920 and its right edge 0, so it lies to the left of the primary.
  auto side = desktop.add_monitor({{-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}, 0, false});
  auto ports = desktop.ports();

  auto a = read_monitor(ports.windows, primary).value();
  EXPECT_TRUE(a.primary);
  EXPECT_DOUBLE_EQ(a.scale_factor, 2.0);
  EXPECT_EQ(a.work_size, (PhysicalSize{3840, 2100}));
  auto b = read_monitor(ports.windows, side).value();
  EXPECT_DOUBLE_EQ(b.scale_factor, 1.0);  // the DPI query failed
  EXPECT_EQ(b.position, (PhysicalPosition{-1920, 0}));
  // 999 is the handle of no monitor on this desktop. Here the read fails as a whole, unlike the
  // failed DPI query, which has a usable default.
  EXPECT_FALSE(read_monitor(ports.windows, 999).ok());
  // x = -10 lies between -1920 and 0, so the side monitor is found. The next point is below both
  // monitors and gives nothing.
  EXPECT_EQ(monitor_at({a, b}, {-10, 10})->position.x, -1920);
  EXPECT_FALSE(monitor_at({a, b}, {0, 5000}).has_value());
}

}  // namespace
}  // namespace voxella::framework

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

// The process plugin answers first, then ends the loop with the code or the restart; a bad code
// is refused and ends nothing.
TEST(ProcessPlugin, ExitAndRestartEndTheLoopAfterAnswering) {
  struct Case {
    std::string name;
    std::string command;
    // Empty means that the payload stays null, as when a page calls exit without an argument; the
    // exit code is then 0.
    std::optional<Value> code;
    bool ok;
    RunOutcome::Kind kind;
    int exit_code;
  };
  // JSON numbers arrive as doubles: 3.0 is a whole number and gives code 3, while 1.5 and the text
  // "1" are refused. The 9 in the refused rows is not the plugin's; it is the test's own exit
  // below.
  const Case cases[] = {
      {"exit with a code", "plugin:process|exit", Value(3.0), true, RunOutcome::Kind::Exit, 3},
      {"exit without one", "plugin:process|exit", std::nullopt, true, RunOutcome::Kind::Exit, 0},
      {"restart", "plugin:process|restart", std::nullopt, true, RunOutcome::Kind::Restart, 0},
      {"a code that is no i32", "plugin:process|exit", Value(1.5), false, RunOutcome::Kind::Exit, 9},
      {"a code that is text", "plugin:process|exit", Value("1"), false, RunOutcome::Kind::Exit, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
    ASSERT_TRUE(app.create_window(options("main")));
    register_process_plugin(app);
    auto r = request(c.command, "main");
    if (c.code) r.payload = Value(base::json::Object{{"code", *c.code}});
    EXPECT_EQ(call(app, std::move(r)).ok, c.ok);
    // Without this the loop would have no reason to end and run() would not return. Seeing 9 come
    // back also shows that the refused call left no earlier outcome behind.
    if (!c.ok) app.exit(9);  // the refused call ended nothing: this exit is the first
    const RunOutcome outcome = app.run();
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
  }
}

// A floating page moves only its own window, whatever label it names.
TEST(WindowCommands, ShowHideAndMoveTheCallingWindowOnly) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  auto card = app.create_window(options("result-card"));
  auto other = app.create_window(options("capsule"));
  ASSERT_TRUE(card && other);
  // Names the capsule in a call made by result-card. If the command took its window from the
  // arguments, the capsule would appear and the card would stay hidden.
  const Value other_label(base::json::Object{{"label", "capsule"}});

  auto show = request("plugin:window|show", "result-card");
  show.payload = other_label;
  ASSERT_TRUE(call(app, std::move(show)).ok);
  EXPECT_TRUE((*card)->is_visible());
  EXPECT_FALSE((*other)->is_visible());

  auto move = request("plugin:window|set_position", "result-card");
  // The position is wrapped in "value" and tagged with its unit, here "Logical", so the result is
  // compared with the logical position and holds at whatever scale the window has.
  move.payload = Value(base::json::Object{
      {"value", Value(base::json::Object{{"Logical", Value(base::json::Object{{"x", 1496.0}, {"y", 640.0}})}})}});
  ASSERT_TRUE(call(app, std::move(move)).ok);
  EXPECT_EQ((*card)->logical_position(), (LogicalPosition{1496, 640}));

  auto bad = request("plugin:window|set_position", "result-card");
  // A bare x without the "value" wrapper is refused: the command does not guess the unit or fill
  // in a missing y.
  bad.payload = Value(base::json::Object{{"x", 1.0}});
  EXPECT_FALSE(call(app, std::move(bad)).ok);

  ASSERT_TRUE(call(app, request("plugin:window|hide", "result-card")).ok);
  EXPECT_FALSE((*card)->is_visible());
}

// Builds the arguments of a size or position call, for example
// {"label":"capsule","value":{"Logical":{"width":500,"height":400}}}. The label names another
// window on purpose, so the tests using this also show that it is ignored. Values are passed as
// they are, which lets a test put text or fractions in them.
Value tagged(std::string_view variant, std::string_view a, Value va, std::string_view b, Value vb) {
  return Value(base::json::Object{
      {"label", "capsule"},
      {"value", Value(base::json::Object{
                    {std::string(variant), Value(base::json::Object{{std::string(a), va}, {std::string(b), vb}})}})}});
}

// The agent card steers its own window only; the label in the arguments is never read.
TEST(WindowCommands, AgentCardSizesAndMinimisesItsOwnWindowOnly) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  // At scale 1 logical and physical sizes agree, so the 500 by 400 sent below can be compared as
  // pixels. The work area is 1920 by 1000.
  app.set_monitors({make_monitor(0, 1920, 1080, 1.0, true)});
  auto card = app.create_window(options("agent-card"));
  auto other = app.create_window(options("capsule"));
  ASSERT_TRUE(card && other);
  // Taken before the calls, as the capsule's default size is not written down here; the check
  // needs just that it did not change.
  const PhysicalSize other_size = (*other)->inner_size();

  auto size = request("plugin:window|set_size", "agent-card");
  size.payload = tagged("Logical", "width", 500.0, "height", 400.0);
  ASSERT_TRUE(call(app, std::move(size)).ok);
  EXPECT_EQ((*card)->inner_size(), (PhysicalSize{500, 400}));
  EXPECT_EQ((*other)->inner_size(), other_size);

  auto minimize = request("plugin:window|minimize", "agent-card");
  minimize.payload = Value(base::json::Object{{"label", "capsule"}});
  ASSERT_TRUE(call(app, std::move(minimize)).ok);
  EXPECT_TRUE((*card)->is_minimized());
  EXPECT_FALSE((*other)->is_minimized());
  // Not granted to the agent card: its list has no is_minimized.
  EXPECT_FALSE(call(app, request("plugin:window|is_minimized", "agent-card")).ok);
  ASSERT_TRUE(call(app, request("plugin:window|unminimize", "agent-card")).ok);
  EXPECT_FALSE((*card)->is_minimized());

  // Maximising fills the work area; unmaximising gives the former rectangle back.
  ASSERT_TRUE(call(app, request("plugin:window|toggle_maximize", "agent-card")).ok);
  EXPECT_TRUE((*card)->is_maximized());
  // The work height is 1080 less the 80 pixels make_monitor leaves out, so 1000 and not 1080 is
  // the maximised height.
  EXPECT_EQ((*card)->inner_size(), (PhysicalSize{1920, 1000}));
  EXPECT_EQ(call(app, request("plugin:window|is_maximized", "agent-card")).value, Value(true));
  ASSERT_TRUE(call(app, request("plugin:window|unmaximize", "agent-card")).ok);
  // The size from before maximising is kept by the window: 500 by 400 is what set_size gave it
  // earlier, not its size at creation.
  EXPECT_EQ((*card)->inner_size(), (PhysicalSize{500, 400}));
}

TEST(WindowCommands, TheCapabilityTableRefusesWhatAWindowIsNotGranted) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  auto card = app.create_window(options("result-card"));
  ASSERT_TRUE(card);
  // The same command group is granted to agent-card but not to result-card, so the table works by
  // window as well as by command. The window's state is checked too, since a refusal sent after
  // the change would be no refusal.
  auto refused = call(app, request("plugin:window|maximize", "result-card"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Command plugin:window|maximize not allowed by ACL");
  EXPECT_FALSE((*card)->is_maximized());
}

// A malformed argument is answered with its error and changes nothing.
TEST(WindowCommands, MalformedArgumentsAreRefusedAndLeaveTheWindowAsItWas) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  auto card = app.create_window(options("agent-card"));
  ASSERT_TRUE(card);
  // Size and position are taken once before the rows, so a single bad row that changed the window
  // is caught by the checks after the loop.
  const PhysicalSize before = (*card)->inner_size();
  const PhysicalPosition at = (*card)->outer_position();
  struct Case {
    const char* what;
    const char* command;
    Value payload;
    // The start of the expected error is enough: the rest may describe the fault in detail, while
    // the start tells a size error from a position error.
    std::string_view error_start;
  };
  // Sizes must be above zero, and physical values must be whole numbers that fit their type: 500.5
  // and -5 are refused, and so is 5e9, which is beyond the largest 32-bit number of 2147483647.
  const Case cases[] = {
      {"no value", "set_size", Value(base::json::Object{{"label", "agent-card"}}), "invalid size"},
      {"unknown variant", "set_size", tagged("Scaled", "width", 1.0, "height", 1.0), "invalid size"},
      {"text width", "set_size", tagged("Logical", "width", "500", "height", 400.0), "invalid size"},
      {"zero height", "set_size", tagged("Logical", "width", 500.0, "height", 0.0), "invalid size"},
      {"fractional physical", "set_size", tagged("Physical", "width", 500.5, "height", 400.0), "invalid size"},
      {"negative physical", "set_size", tagged("Physical", "width", -5.0, "height", 400.0), "invalid size"},
      {"missing y", "set_position", Value(base::json::Object{{"value", Value(base::json::Object{{"Logical", Value(base::json::Object{{"x", 1.0}})}})}}), "invalid position"},
      {"physical beyond 32 bits", "set_position", tagged("Physical", "x", 5e9, "y", 0.0), "invalid position"},
  };
  for (const auto& c : cases) {
    auto r = request(std::string("plugin:window|") + c.command, "agent-card");
    r.payload = c.payload;
    auto answer = call(app, std::move(r));
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.error.substr(0, c.error_start.size()), c.error_start) << c.what;
  }
  EXPECT_EQ((*card)->inner_size(), before);
  EXPECT_EQ((*card)->outer_position(), at);

  auto physical = request("plugin:window|set_position", "agent-card");
  // A valid call after the refused ones. A negative x is right for a position, as a monitor may
  // lie left of the primary, though a negative width is refused above.
  physical.payload = tagged("Physical", "x", -300.0, "y", 20.0);
  ASSERT_TRUE(call(app, std::move(physical)).ok);
  EXPECT_EQ((*card)->outer_position(), (PhysicalPosition{-300, 20}));
}

TEST(WindowCommands, QueriesDescribeTheCallingWindowAndTheMonitors) {
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  app.set_monitors({make_monitor(0, 3840, 2160, 2.0, true), make_monitor(-1920, 1920, 1080, 1.0, false)});
  auto capsule = app.create_window(options("capsule"));
  ASSERT_TRUE(capsule);
  // The capsule was given no position and is found on the primary monitor, so the answer below
  // describes that one.
  auto monitor = call(app, request("plugin:window|current_monitor", "capsule"));
  ASSERT_TRUE(monitor.ok);
  // Compared as text, so field names, their order and the number format are fixed too. The work
  // height is 2160 less 80, that is 2080, and the scale is written as 2.0.
  EXPECT_EQ(base::json::write(monitor.value),
            R"({"name":"","size":{"width":3840,"height":2160},"position":{"x":0,"y":0},)"
            R"("workArea":{"position":{"x":0,"y":0},"size":{"width":3840,"height":2080}},"scaleFactor":2.0})");
  auto all = call(app, request("plugin:window|available_monitors", "capsule"));
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value.as_array().size(), 2u);
  auto at = request("plugin:window|monitor_from_point", "capsule");
  // The point -100, 10 lies on the second monitor, which covers x from -1920 up to 0. Its scale of
  // 1 tells it from the primary's 2.
  at.payload = Value(base::json::Object{{"x", -100.0}, {"y", 10.0}});
  auto left = call(app, std::move(at));
  ASSERT_TRUE(left.ok);
  EXPECT_EQ(left.value.find("scaleFactor")->as_double(), 1.0);

  auto ignore = request("plugin:window|set_ignore_cursor_events", "capsule");
  ignore.payload = Value(base::json::Object{{"value", true}});
  ASSERT_TRUE(call(app, std::move(ignore)).ok);
  EXPECT_TRUE((*capsule)->ignores_cursor_events());
  auto bad = request("plugin:window|set_ignore_cursor_events", "capsule");
  // The number 1 is not taken for true. The setting made just before has to survive the refused
  // call, so the last check still expects it on.
  bad.payload = Value(base::json::Object{{"value", 1}});
  EXPECT_FALSE(call(app, std::move(bad)).ok);
  EXPECT_TRUE((*capsule)->ignores_cursor_events());
}

}  // namespace
}  // namespace voxella::framework
