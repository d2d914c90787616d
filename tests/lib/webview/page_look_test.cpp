// The client's own page in a real WebKitGTK window, drawn with the fonts this machine has: what a
// person sees in each of the eleven languages. A scripted dispatcher stands behind the bridge.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "lib/webview/app.hpp"
#include "lib/webview/native.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/lib/webview/gui.hpp"
#include "tests/support/build_folder.hpp"

namespace tarnwick::test_gui {
namespace {

using webview::App;
using webview::Invocation;
using webview::Window;

const std::vector<std::string> kLanguages = {"fr", "en", "es", "de", "it", "pt",
                                             "zh", "ru", "ja", "ko", "tr"};

// Answers the page's commands from a table; `api_me` fails until `signed_in`, and `vpn_connect`
// is held until the test releases it, so the connecting state stays as long as it looks. A test
// may give a command an answer of its own (a value, or the error it fails with), and answers that
// come once each, in turn, before it; every command's name is recorded.
struct ScriptedClient {
  using Answer = std::expected<std::string, std::string>;
  bool signed_in = true;
  std::optional<webview::Reply> held_connect;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::deque<Answer>> once;
  std::vector<std::string> calls;

  bool called(const std::string& name) const { return std::ranges::find(calls, name) != calls.end(); }
  int count(const std::string& name) const { return static_cast<int>(std::ranges::count(calls, name)); }

  webview::InvokeHandler handler() {
    return [this](Invocation& call) {
      calls.push_back(call.name);
      std::optional<Answer> given;
      if (auto queued = once.find(call.name); queued != once.end() && !queued->second.empty()) {
        given = std::move(queued->second.front());
        queued->second.pop_front();
      } else if (const auto standing = answers.find(call.name); standing != answers.end()) {
        given = standing->second;
      }
      if (given) {
        if (*given) {
          std::move(call.reply).resolve(**given);
        } else {
          std::move(call.reply).reject(given->error());
        }
        return true;
      }
      static const std::map<std::string, std::string> table = {
          {"service_ensure", "true"},
          {"app_info", R"j({"name":"Tarnwick","version":"0.2.44","server":"Canada (ca1)"})j"},
          {"api_login", kUser},
          {"api_plans", R"({"monthly":{"amount":5},"yearly":{"amount":49},"capacity_full":false})"},
          {"vpn_status", "false"},
          {"vpn_stats", R"({"rx_bytes":123456,"tx_bytes":7890,"connected":true,"error":null})"},
          {"vpn_disconnect", "null"},
          {"api_logout", "null"},
          {"check_update", "null"},
      };
      if (call.name == "api_me") {
        if (signed_in) {
          std::move(call.reply).resolve(kUser);
        } else {
          std::move(call.reply).reject("Authentification requise");
        }
      } else if (call.name == "vpn_connect") {
        held_connect = std::move(call.reply);
      } else if (call.name.ends_with("_status") || call.name.starts_with("credentials_")) {
        std::move(call.reply).resolve("false");
      } else if (const auto found = table.find(call.name); found != table.end()) {
        std::move(call.reply).resolve(found->second);
      } else {
        return false;
      }
      return true;
    };
  }

  static constexpr const char* kUser =
      R"({"id":7,"name":"Ada Lovelace","email":"ada@example.org","subscription":"trial",)"
      R"("subscription_end":"2025-04-01","has_vpn_access":true,"wg_ip":"10.8.0.7"})";
};

// The client's page in a window of the main window's smallest size (or `size`), once its start-up
// has ended in the view `view`; `body` then runs with it and the loop ends after it.
void with_page(ScriptedClient& client, const std::string& identifier, const std::string& view,
               const std::function<void(WebKitWebView*)>& body, webview::LogicalSize size = {820, 560}) {
  auto context = shell::build_context(shell::build_settings(), shell::EmbeddedAssets::embedded());
  ASSERT_TRUE(context) << context.error();
  context->identifier = identifier;
  webview::Builder builder;
  builder.invoke_handler(client.handler());
  run_in_loop(std::move(builder), std::move(*context), [&](App& app) {
    webview::WindowOptions options;
    options.label = "main";
    options.title = "Tarnwick";
    options.inner_size = size;
    auto made = app.create_window(std::move(options));
    ASSERT_TRUE(made) << made.error();
    WebKitWebView* web_view = (*made)->native().web_view;
    ASSERT_TRUE(wait_loaded(web_view, "app://localhost/index.html"));
    ASSERT_TRUE(spin_until(
        [&] {
          return page_call(web_view, "return JSON.stringify(!document.getElementById('view-" + view +
                                         "').hidden && innerWidth === " + std::to_string(int(size.width)) +
                                         ");") == "true";
        },
        std::chrono::seconds(40)));
    body(web_view);
    app.exit(0);
  });
}

// Page helpers: choosing a language as the select does, and waiting until it has been drawn.
const std::string kHelpers =
    "const choose = (l) => { const s = document.getElementById('langSelect'); s.value = l;"
    " s.dispatchEvent(new Event('change')); };"
    "const drawn = async () => { await document.fonts.ready;"
    " await Promise.allSettled(document.getAnimations().filter(a => a instanceof CSSTransition).map(a => "
    "a.finished));"
    " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); };";

std::string run(WebKitWebView* view, const std::string& body) {
  return page_call(view, kHelpers + body).value_or("no answer");
}

// A box of characters a font has no glyph for all look alike, and like a character that no font
// has: each of these scripts' characters must draw its own picture, unlike that one's.
TEST(PageLook, JapaneseChineseAndKoreanTextsAreDrawnInRealGlyphs) {
  ScriptedClient client;
  with_page(client, "org.tarnwick.pagelookglyphs", "home", [](WebKitWebView* view) {
    for (const std::string lang : {"ja", "zh", "ko"}) {
      SCOPED_TRACE(lang);
      // The page's own texts and the select's entries, in the font the page gives them.
      const std::string verdict = run(view, "choose('" + lang + R"js(');
        await drawn();
        const texts = [...document.querySelectorAll('[data-i18n]')].map(e => e.textContent)
          .concat([...document.querySelectorAll('#langSelect option')].map(o => o.textContent)).join('');
        const chars = [...new Set([...texts].filter(c => /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/.test(c)))];
        if (chars.length < 10) return 'only ' + chars.length + ' characters of the script';
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 40;
        const ink = canvas.getContext('2d', { willReadFrequently: true });
        ink.font = '32px ' + getComputedStyle(document.body).fontFamily;
        const picture = (c) => {
          ink.clearRect(0, 0, 40, 40);
          ink.fillText(c, 2, 32);
          return ink.getImageData(0, 0, 40, 40).data.filter((_, i) => i % 4 === 3).join(',');
        };
        const missing = picture('\u0378');
        const seen = new Map();
        for (const c of chars) {
          const p = picture(c);
          if (!/[1-9]/.test(p)) return c + ' draws nothing';
          if (p === missing) return c + ' draws as a missing glyph';
          if (seen.has(p)) return c + ' draws as ' + seen.get(p);
          seen.set(p, c);
        }
        return 'glyphs';)js");
      EXPECT_EQ(verdict, "glyphs");
    }
  });
}

// The label of the connect button (text, or spinner and text) must lie inside the circle within
// its border, in every language and each of its three states; its boxes are measured, not its
// element, which keeps the size of the circle.
TEST(PageLook, TheConnectLabelLiesInsideItsCircleInEveryLanguageAndState) {
  ScriptedClient client;
  with_page(client, "org.tarnwick.pagelookpower", "home", [&](WebKitWebView* view) {
    const std::string outside_in_every_language = kHelpers + R"js(
      const btn = document.getElementById('connectBtn');
      const outside = [];
      for (const l of )js" + nlohmann::json(kLanguages).dump() +
                                                  R"js() {
        choose(l);
        await drawn();
        const b = btn.getBoundingClientRect();
        const cx = b.left + b.width / 2, cy = b.top + b.height / 2, r = b.width / 2 - 6;
        const boxes = [];
        const walker = document.createTreeWalker(btn, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(n);
          boxes.push(...range.getClientRects());
        }
        // The spinner turns: its box is its own size about its centre.
        for (const s of btn.querySelectorAll('.spinner')) {
          const q = s.getBoundingClientRect(), x = q.left + q.width / 2, y = q.top + q.height / 2;
          boxes.push({ left: x - 8, right: x + 8, top: y - 8, bottom: y + 8 });
        }
        if (boxes.length === 0) outside.push(l + ': no label');
        for (const q of boxes) {
          const far = Math.max(...[[q.left, q.top], [q.right, q.top], [q.left, q.bottom], [q.right, q.bottom]]
            .map(([x, y]) => Math.hypot(x - cx, y - cy)));
          if (far > r) outside.push(l + ': ' + JSON.stringify(btn.textContent) + ' reaches ' + far.toFixed(1) +
            ' px from the centre');
        }
      }
      return JSON.stringify(outside);)js";
    const std::string state =
        "const b = document.getElementById('connectBtn');"
        " return JSON.stringify([b.classList.contains('on'), b.disabled, !!b.querySelector('.spinner'),"
        " getComputedStyle(b).width]);";

    EXPECT_EQ(page_call(view, state), R"([false,false,false,"150px"])");
    EXPECT_EQ(page_call(view, outside_in_every_language), "[]") << "disconnected";

    page_call(view, "document.getElementById('connectBtn').click(); return '';");
    ASSERT_TRUE(spin_until([&] { return client.held_connect.has_value(); }));
    EXPECT_EQ(page_call(view, state), R"([false,true,true,"150px"])");
    EXPECT_EQ(page_call(view, outside_in_every_language), "[]") << "connecting";

    std::move(*client.held_connect).resolve("null");
    ASSERT_TRUE(spin_until([&] { return page_call(view, state) == R"([true,false,false,"150px"])"; }));
    EXPECT_EQ(page_call(view, outside_in_every_language), "[]") << "connected";
  });
}

// The select is drawn by the sheet, not the theme: its own background and white text, and a
// drop-down arrow of its own at the right, past the text.
TEST(PageLook, TheLanguageSelectShowsItsTextAndADropDownArrow) {
  ScriptedClient client;
  with_page(client, "org.tarnwick.pagelookselect", "home", [](WebKitWebView* view) {
    const auto where = nlohmann::json::parse(run(view, R"js(
      document.querySelector('[data-view="options"]').click();
      choose('en');
      await drawn();
      const s = document.getElementById('langSelect'), r = s.getBoundingClientRect();
      const probe = document.createElement('span');
      probe.textContent = s.options[s.selectedIndex].text;
      probe.style.font = getComputedStyle(s).font;
      document.body.append(probe);
      const textWidth = probe.getBoundingClientRect().width;
      probe.remove();
      return JSON.stringify({ left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width),
        height: Math.round(r.height), text: Math.ceil(textWidth) });)js"));
    const int left = where["left"], top = where["top"], width = where["width"], height = where["height"];
    const int text = where["text"];
    const auto picture = snapshot(view);
    ASSERT_TRUE(picture);
    // The brightest pixel of a strip of the select, from x0 to x1 within it.
    const auto brightest = [&](int x0, int x1) {
      int best = 0;
      for (int y = top + 3; y < top + height - 3; ++y) {
        for (int x = left + x0; x < left + x1; ++x) {
          const std::uint32_t p = picture->at(x, y).value_or(0);
          best = std::max(best, static_cast<int>(std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF})));
        }
      }
      return best;
    };
    ASSERT_GT(width, text + 30);
    EXPECT_GT(brightest(10, 10 + text), 200) << "the text is drawn light on the dark select";
    EXPECT_LT(brightest(10 + text + 2, width - 24), 0x50) << "nothing between the text and the arrow";
    EXPECT_GT(brightest(width - 22, width - 8), 200) << "a light arrow at the right";
  });
}

// Every view in every language, and the connect button connecting and connected, pictured in the
// window for people to look at (in the folder of PAGE_SCREENSHOT_DIR, else in the build tree beside
// the programs: a fixed name in the shared temporary folder would be the first user's alone).
TEST(PageLook, EveryViewInEveryLanguageIsPictured) {
  const char* set = std::getenv("PAGE_SCREENSHOT_DIR");
  const std::filesystem::path folder =
      (set ? std::filesystem::path(set) : test_support::build_bin().parent_path()) / "window";
  std::filesystem::create_directories(folder);
  ScriptedClient client;
  client.signed_in = false;
  with_page(client, "org.tarnwick.pagelookviews", "auth", [&](WebKitWebView* view) {
    const auto picture_as = [&](const std::string& lang, const std::string& name, const std::string& shown) {
      SCOPED_TRACE(lang + " " + name);
      EXPECT_EQ(run(view, "await drawn(); return JSON.stringify(!document.getElementById('view-" + shown +
                              "').hidden && document.documentElement.lang.startsWith('" + lang + "'));"),
                "true");
      const auto picture = snapshot(view);
      ASSERT_TRUE(picture);
      EXPECT_TRUE(picture->write_png((folder / (name + "-" + lang + ".png")).string()));
    };
    for (const auto& lang : kLanguages) {
      run(view, "choose('" + lang + "'); return '';");
      picture_as(lang, "auth", "auth");
    }
    client.signed_in = true;
    run(view,
        "document.getElementById('email').value = 'ada@example.org';"
        " document.getElementById('password').value = 'un mot de passe';"
        " document.querySelector('#loginForm [type=submit]').click(); return '';");
    ASSERT_TRUE(spin_until(
        [&] { return run(view, "return String(!document.getElementById('view-home').hidden);") == "true"; }));
    for (const auto& lang : kLanguages) {
      run(view, "choose('" + lang + "'); return '';");
      for (const std::string name : {"home", "plans", "account", "options"}) {
        run(view, "document.querySelector('[data-view=\"" + name + "\"]').click(); return '';");
        picture_as(lang, name, name);
      }
      run(view, "document.querySelector('[data-view=\"home\"]').click(); return '';");
    }
    // The connect button while connecting and connected, the two states with the longest labels.
    run(view, "document.getElementById('connectBtn').click(); return '';");
    ASSERT_TRUE(spin_until([&] { return client.held_connect.has_value(); }));
    for (const auto& lang : kLanguages) {
      run(view, "choose('" + lang + "'); return '';");
      picture_as(lang, "connecting", "home");
    }
    std::move(*client.held_connect).resolve("null");
    for (const auto& lang : kLanguages) {
      run(view, "choose('" + lang + "'); return '';");
      picture_as(lang, "connected", "home");
    }
  });
}

// The page's texts in English, whatever language an earlier test of this program left stored.
void choose_english(WebKitWebView* view) { run(view, "choose('en'); return '';"); }

// What the home view shows of the tunnel: the button's state, the dot, the label, the button's
// text and the two counters.
const std::string kTunnelShown =
    "const b = document.getElementById('connectBtn'), text = (id) => document.getElementById(id).textContent;"
    " return JSON.stringify([b.classList.contains('on'), document.getElementById('vpnStatusDot').className,"
    " text('vpnStatusLabel'), b.textContent, text('rxStat'), text('txStat')]);";

std::string spin_until_shown(WebKitWebView* view, const std::string& probe, const std::string& expected) {
  std::string seen;
  spin_until([&] { return (seen = page_call(view, probe).value_or("no answer")) == expected; });
  return seen;
}

// Signed out while connected, the Disconnect answered: the next sign-in shows the tunnel as the
// service has it then, gone or still up (and its counters as they are now), not as it was.
TEST(PageLook, TheSignInAfterASignOutWhileConnectedShowsTheTunnelTheServiceReports) {
  struct Case {
    const char* name;
    const char* tunnel_up;
    const char* stats;
    const char* shown;
  };
  const Case cases[] = {
      {"gone", "false", R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"error":null})",
       R"([false,"status-dot off","Disconnected","CONNECT","0 B","0 B"])"},
      {"still up", "true", R"({"rx_bytes":2048,"tx_bytes":1024,"connected":true,"error":null})",
       R"([true,"status-dot on","Connected","STOP","2.0 KB","1.0 KB"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    client.answers["vpn_status"] = "true";
    with_page(
        client, std::string("org.tarnwick.pagelooksignin") + c.tunnel_up, "home", [&](WebKitWebView* view) {
          choose_english(view);
          const std::string connected = R"([true,"status-dot on","Connected","STOP","120.6 KB","7.7 KB"])";
          ASSERT_EQ(spin_until_shown(view, kTunnelShown, connected), connected);
          page_call(view, "document.getElementById('logoutBtn').click(); return '';");
          ASSERT_TRUE(spin_until([&] {
            return client.called("credentials_clear") &&
                   page_call(view, "return String(!document.getElementById('view-auth').hidden);") == "true";
          }));
          ASSERT_TRUE(client.called("vpn_disconnect"));
          client.answers["vpn_status"] = c.tunnel_up;
          client.answers["vpn_stats"] = c.stats;
          page_call(view,
                    "document.getElementById('email').value = 'ada@example.org';"
                    " document.getElementById('password').value = 'un mot de passe';"
                    " document.querySelector('#loginForm [type=submit]').click(); return '';");
          EXPECT_EQ(spin_until_shown(view, kTunnelShown, c.shown), c.shown);
          EXPECT_EQ(page_call(view, "return String(!document.getElementById('view-home').hidden);"), "true");
        });
  }
}

// The toast's text, or "" while it is hidden.
const std::string kToastShown =
    "const t = document.getElementById('toast'); return t.hidden ? '' : t.textContent;";

// The service cut the tunnel by itself (a resume from sleep, its stop): the home view follows it
// and stops polling, though not on one poll that failed or reported no tunnel between polls that
// found it; nothing connects again by itself.
TEST(PageLook, TheHomeViewLeavesTheConnectedStateWhenTheServiceReportsNoTunnel) {
  const std::string gone = R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"error":null})";
  ScriptedClient client;
  client.answers["vpn_status"] = "true";
  client.answers["autovpn_status"] = "true";
  with_page(client, "org.tarnwick.pagelooktunnelgone", "home", [&](WebKitWebView* view) {
    choose_english(view);
    const std::string connected = R"([true,"status-dot on","Connected","STOP","120.6 KB","7.7 KB"])";
    ASSERT_EQ(spin_until_shown(view, kTunnelShown, connected), connected);

    client.once["vpn_stats"] = {std::unexpected(std::string("tâche IPC : délai dépassé")), gone};
    const int polled = client.count("vpn_stats");
    // Past the two odd polls and two that find the tunnel again, every 2 s.
    ASSERT_TRUE(
        spin_until([&] { return client.count("vpn_stats") >= polled + 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(page_call(view, kTunnelShown), connected);

    client.answers["vpn_stats"] = gone;
    client.answers["vpn_status"] = "false";
    const std::string disconnected = R"([false,"status-dot off","Disconnected","CONNECT","0 B","0 B"])";
    std::string seen;
    EXPECT_TRUE(
        spin_until([&] { return (seen = page_call(view, kTunnelShown).value_or("")) == disconnected; },
                   std::chrono::seconds(10)))
        << seen;
    const int when_left = client.count("vpn_stats");
    spin_until([] { return false; }, std::chrono::milliseconds(4500));
    EXPECT_EQ(client.count("vpn_stats"), when_left) << "the counters' timer stopped";
    EXPECT_FALSE(client.called("vpn_connect"));
    EXPECT_EQ(page_call(view, kTunnelShown), disconnected);
  });
}

// The prices and the two subscribe buttons' disabled flags.
const std::string kPlansShown =
    "const text = (id) => document.getElementById(id).textContent;"
    " return JSON.stringify([text('priceMonthly'), text('priceYearly'),"
    " [...document.querySelectorAll('#view-plans .btn-primary')].map((b) => b.disabled)]);";

// Prices are the service's own: none, and nothing to subscribe to, before its first answer; the
// last ones it sent through a later failure.
TEST(PageLook, ThePlansViewShowsOnlyPricesTheServiceSent) {
  ScriptedClient client;
  client.answers["api_plans"] = std::unexpected(std::string("NETWORK_ERROR"));
  with_page(client, "org.tarnwick.pagelookprices", "home", [&](WebKitWebView* view) {
    choose_english(view);
    const auto visit_plans = [&] {
      page_call(view, "document.querySelector('[data-view=\"home\"]').click(); return '';");
      const int asked = client.count("api_plans");
      page_call(view, "document.querySelector('[data-view=\"plans\"]').click(); return '';");
      EXPECT_TRUE(spin_until([&] { return client.count("api_plans") > asked; }));
    };
    visit_plans();
    const std::string none = R"(["—","—",[true,true]])";
    EXPECT_EQ(spin_until_shown(view, kPlansShown, none), none);
    const std::string network = "Network error: check your Internet connection and try again.";
    EXPECT_EQ(spin_until_shown(view, kToastShown, network), network);

    client.answers["api_plans"] =
        R"({"currency":"EUR","monthly":{"amount":5,"promo_amount":null},)"
        R"("yearly":{"amount":49,"promo_amount":39.2},"promo":{"code":"ABC","percent":20},"capacity_full":false})";
    visit_plans();
    const std::string sent = R"(["€5.00","€39.20",[false,false]])";
    EXPECT_EQ(spin_until_shown(view, kPlansShown, sent), sent);

    client.answers["api_plans"] = std::unexpected(std::string("réponse vide"));
    visit_plans();
    EXPECT_EQ(spin_until_shown(view, kToastShown, "réponse vide"), "réponse vide");
    EXPECT_EQ(page_call(view, kPlansShown), sent);
  });
}

// A browser that did not open leaves its error on screen and starts no wait for a payment; one
// that opened is told as a payment in progress, and the account is asked after it.
TEST(PageLook, SubscribingTellsAPaymentInProgressOnlyWhenTheBrowserOpened) {
  struct Case {
    const char* name;
    std::expected<std::string, std::string> opened;
    const char* shown;
    bool waits;
  };
  const Case cases[] = {
      {"no browser", std::unexpected(std::string("ouverture navigateur : aucune application pour https")),
       "ouverture navigateur : aucune application pour https", false},
      {"browser opened", "null", "Payment in progress in the browser…", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    client.answers["open_url"] = c.opened;
    with_page(client, std::string("org.tarnwick.pagelookcheckout") + (c.waits ? "1" : "0"), "home",
              [&](WebKitWebView* view) {
                choose_english(view);
                page_call(view, "document.querySelector('[data-view=\"plans\"]').click(); return '';");
                ASSERT_TRUE(spin_until([&] {
                  return client.called("api_plans") &&
                         page_call(
                             view,
                             "return String(!document.querySelector('[data-plan=monthly]').disabled);") ==
                             "true";
                }));
                client.calls.clear();
                page_call(view, "document.querySelector('[data-plan=monthly]').click(); return '';");
                ASSERT_TRUE(spin_until([&] { return client.called("open_url"); }));
                EXPECT_EQ(spin_until_shown(view, kToastShown, c.shown), c.shown);
                if (c.waits) {
                  EXPECT_TRUE(spin_until([&] { return client.called("api_me"); }));
                } else {
                  // Past the wait's first tick, 3 s after the press.
                  spin_until([] { return false; }, std::chrono::milliseconds(4500));
                  EXPECT_FALSE(client.called("api_me"));
                  EXPECT_EQ(page_call(view, kToastShown), std::string(c.shown));
                }
              });
  }
}

// A key pressed and let go on the web view's window, as the keyboard gives it.
void press_key(WebKitWebView* view, guint keyval) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(widget))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(count > 0 ? keys[0].keycode : 0);
    event->key.group = static_cast<guint8>(count > 0 ? keys[0].group : 0);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The colours of the accent, the sheet's focus colour, within what smoothing may change.
bool is_accent(const std::optional<std::string>& colour) {
  if (!colour || colour->size() != 7) return false;
  const int expected[] = {0x7d, 0xce, 0xc2};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(std::stoi(colour->substr(1 + 2 * i, 2), nullptr, 16) - expected[i]) > 24) return false;
  }
  return true;
}

// Where Tab lands, with the outline that shows it: the focused element's id (or its navigation
// view), its ring's computed style (a switch's ring is its track's) and one point on the ring.
const std::string kFocusRing = kHelpers + R"js(
  await drawn();
  const e = document.activeElement;
  const ring = e.matches('.switch input') ? e.nextElementSibling : e;
  const s = getComputedStyle(ring), r = ring.getBoundingClientRect();
  const offset = parseFloat(s.outlineOffset), width = parseFloat(s.outlineWidth);
  return JSON.stringify({ name: e.id || e.getAttribute('data-view') || e.tagName,
    nav: !!e.closest('.bottom-nav'), toggle: e.matches('.switch input'),
    outline: s.outlineStyle + ' ' + s.outlineWidth + ' ' + s.outlineColor,
    x: Math.floor(r.left - offset - width / 2), y: Math.floor(r.top + r.height / 2) });)js";

// In the wide layout, Tab onto a navigation button and onto each switch of Options draws the
// focus ring in the accent colour where it can be seen.
TEST(PageLook, KeyboardFocusIsSeenOnTheNavigationAndEverySwitch) {
  ScriptedClient client;
  with_page(client, "org.tarnwick.pagelookfocus", "home", [&](WebKitWebView* view) {
    gtk_widget_grab_focus(GTK_WIDGET(view));
    page_call(view, "document.querySelector('[data-view=\"options\"]').click(); return '';");
    ASSERT_TRUE(spin_until([&] { return client.called("autostart_status"); }));
    const std::string ring = "solid 2px rgb(125, 206, 194)";
    std::vector<std::string> toggles;
    std::vector<std::string> navigation;
    for (int press = 0; press < 60 && navigation.size() < 4; ++press) {
      const std::string before = page_call(view, "return document.activeElement.outerHTML;").value_or("");
      press_key(view, GDK_KEY_Tab);
      ASSERT_TRUE(spin_until([&] {
        return page_call(view, "return document.activeElement.outerHTML;").value_or("") != before;
      })) << "Tab moved no focus";
      const auto focused = nlohmann::json::parse(page_call(view, kFocusRing).value_or("{}"));
      const bool nav = focused.value("nav", false);
      if (!nav && !focused.value("toggle", false)) continue;
      const std::string name = focused["name"];
      SCOPED_TRACE(name);
      EXPECT_EQ(focused["outline"], ring);
      const int x = focused["x"];
      const int y = focused["y"];
      const auto colour = pixel_colour(view, x, y);
      EXPECT_TRUE(is_accent(colour)) << colour.value_or("no picture") << " at " << x << "," << y;
      (nav ? navigation : toggles).push_back(name);
    }
    EXPECT_EQ(toggles, (std::vector<std::string>{"autostartChk", "trayChk", "minChk", "ksChk", "updateChk",
                                                 "autovpnChk"}));
    EXPECT_EQ(navigation, (std::vector<std::string>{"home", "plans", "account", "options"}));
  });
}

// The controls named by `selectors` that are not inside the window, or not the element found at
// their own centre (something else lies over them): "[]" when every one can be clicked. A control
// below the fold is first brought up by scrolling the views' column, as a person would.
std::string unreachable(WebKitWebView* view, const std::vector<std::string>& selectors) {
  return run(view,
             "const missed = [];"
             "const column = document.querySelector('main');"
             "for (const selector of " +
                 nlohmann::json(selectors).dump() +
                 ") {"
                 " const el = document.querySelector(selector);"
                 " if (column.contains(el)) column.scrollTop += el.getBoundingClientRect().top -"
                 "  column.getBoundingClientRect().top - 8;"
                 " const r = el.getBoundingClientRect();"
                 " const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                 " const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&"
                 "  r.bottom <= innerHeight;"
                 " if (!inside || !hit || !(hit === el || el.contains(hit)))"
                 "  missed.push(selector + ' at ' + Math.round(r.left) + ',' + Math.round(r.top));"
                 "}"
                 "if (column.scrollWidth > column.clientWidth) missed.push('main is ' + column.scrollWidth +"
                 " ' px wide');"
                 "return JSON.stringify(missed);");
}

// What a hostile server can put on the page at its longest: the account's e-mail address, tunnel
// address and subscription end, the offered version and an error, each of 10,000 characters. At
// the main window's size and at its smallest, they wrap or are cut inside the window: every
// control stays inside it and can be clicked, and the error's toast lies inside it.
TEST(PageLook, TheServersLongestTextsLeaveEveryControlInsideTheWindow) {
  const std::string long_text(10000, 'w');
  const std::vector<std::string> frame = {"#logoutBtn", "[data-view=home]", "[data-view=plans]",
                                          "[data-view=account]", "[data-view=options]"};
  for (const webview::LogicalSize size : {webview::LogicalSize{960, 640}, webview::LogicalSize{820, 560}}) {
    SCOPED_TRACE(size.width);
    ScriptedClient client;
    nlohmann::json user = nlohmann::json::parse(ScriptedClient::kUser);
    user["email"] = long_text + "@example.org";
    user["wg_ip"] = long_text;
    user["subscription_end"] = long_text;
    client.answers["api_me"] = user.dump();
    client.answers["update_status"] = "true";
    client.answers["check_update"] = nlohmann::json{{"version", long_text}, {"notes", nullptr}}.dump();
    client.answers["autostart_status"] = std::unexpected(long_text);
    with_page(
        client, "org.tarnwick.pagelooklongtexts", "home",
        [&](WebKitWebView* view) {
          ASSERT_TRUE(spin_until([&] {
            return page_call(view,
                             "return JSON.stringify(!document.getElementById('updateBanner').hidden);") ==
                   "true";
          }));
          std::vector<std::string> home = frame;
          home.push_back("#updateBtn");
          home.push_back("#connectBtn");
          EXPECT_EQ(unreachable(view, home), "[]");

          page_call(view, "document.querySelector('[data-view=account]').click(); return '';");
          std::vector<std::string> account = frame;
          for (const char* button : {"#pwdBtn", "#cancelBtn", "#deleteBtn"}) account.push_back(button);
          EXPECT_EQ(unreachable(view, account), "[]");

          page_call(view, "document.querySelector('[data-view=options]').click(); return '';");
          ASSERT_TRUE(spin_until([&] {
            return page_call(view, "return JSON.stringify(!document.getElementById('toast').hidden);") ==
                   "true";
          }));
          EXPECT_EQ(run(view,
                        "const r = document.getElementById('toast').getBoundingClientRect();"
                        "return JSON.stringify(r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&"
                        " r.bottom <= innerHeight);"),
                    "true");
          EXPECT_EQ(unreachable(view, frame), "[]");
        },
        size);
  }
}

}  // namespace
}  // namespace tarnwick::test_gui
