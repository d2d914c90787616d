#include "tools/demo-road/road.hpp"

#include <cstdlib>
#include <iostream>

namespace tarnwick::demo {
namespace {

const std::string kVisible = "const v = id => !document.getElementById(id).hidden;";
const std::string kSignIn =
    "document.getElementById('email').value = account.email;"
    " document.getElementById('password').value = account.password;"
    " document.getElementById('rememberChk').checked = true;"
    " document.getElementById('loginForm').requestSubmit(); return true;";
const std::string kSignedIn =
    kVisible + "return v('view-home') && document.getElementById('userEmail').textContent === account.email;";
const std::string kPressConnect =
    "document.querySelector('[data-view=home]').click();"
    " const at = performance.timeOrigin + performance.now();"
    " document.getElementById('connectBtn').click(); return at;";

std::vector<RoadStep> make_road() {
  return {
      // The form shows before the start-up has looked for a session, and the start-up sets the
      // "remember me" box when it ends (with the class "auth"): a form filled earlier is reset.
      {"start-up", "the sign-in view is shown, the page's start-up has ended", "",
       kVisible + "return v('view-auth') && document.getElementById('app').classList.contains('auth');", 90},
      {"sign-in", "signed in: the home view shows the account", kSignIn, kSignedIn, 30},
      // The act's value is the page's clock at the click, for whoever times the connection.
      {"connect", "connected", kPressConnect,
       "return document.getElementById('vpnStatusDot').classList.contains('on');", 90},
      {"traffic", "ping the VPN server's tunnel address through the tunnel", "", "", 0, true},
      {"counters", "the counters grew", "", "return document.getElementById('rxStat').textContent !== '0 B';",
       20},
      {"plans", "plans view with the promotion",
       "document.querySelector('[data-view=plans]').click(); return true;",
       kVisible + "return v('view-plans') && !document.getElementById('promoLine').hidden;", 20},
      {"account", "account view with the e-mail",
       "document.querySelector('[data-view=account]').click(); return true;",
       kVisible +
           "return v('view-account') && document.getElementById('accEmail').textContent === account.email;",
       20},
      {"kill-switch", "options: kill switch on (saved)",
       "document.querySelector('[data-view=options]').click(); const k = document.getElementById('ksChk');"
       " if (!k.checked) k.click(); return true;",
       "return (await window.__BRIDGE__.core.invoke('killswitch_status', {})) === true;", 20},
      {"disconnect", "disconnected", kPressConnect,
       "return document.getElementById('vpnStatusDot').classList.contains('off');", 30},
      {"sign-out", "signed out", "document.getElementById('logoutBtn').click(); return true;",
       kVisible + "return v('view-auth');", 20},
      {"sign-in-without-plan", "signed in with the account without a plan", kSignIn, kSignedIn, 30, false,
       true},
      {"subscribe-offered", "its plans view offers Subscribe",
       "document.querySelector('[data-view=plans]').click(); return true;",
       kVisible + "const offered = [...document.querySelectorAll('#view-plans [data-plan]')];"
                  " return v('view-plans') && offered.length === 2 && offered.every(b => !b.disabled);",
       20, false, true},
      // The page goes away with its answer: the quit's own reply never comes, and the caller
      // sees the client end.
      {"quit", "quit sent", "window.__BRIDGE__.core.invoke('app_quit', {}); return true;", "", 0},
  };
}

// The script with the account bound, as JSON: no e-mail or password can change what it does.
std::string with_account(const std::string& script, const Account& account) {
  return "const account = " +
         nlohmann::json{{"email", account.email}, {"password", account.password}}.dump() + ";\n" + script;
}

}  // namespace

const std::vector<RoadStep>& road() {
  static const std::vector<RoadStep> steps = make_road();
  return steps;
}

const RoadStep& road_step(std::string_view name) {
  for (const RoadStep& step : road()) {
    if (step.name == name) return step;
  }
  std::cerr << "no road step " << name << "\n";
  std::abort();
}

std::optional<nlohmann::json> act(RoadDriver& driver, const RoadStep& step, const Account& account) {
  if (step.act.empty()) return std::nullopt;
  return driver.run(with_account(step.act, account));
}

bool reached(RoadDriver& driver, const RoadStep& step, const Account& account) {
  return step.done.empty() || driver.until(with_account(step.done, account), step.seconds);
}

bool take(RoadDriver& driver, const RoadStep& step, const Account& account) {
  if (step.traffic) return driver.send_traffic();
  act(driver, step, account);
  return reached(driver, step, account);
}

}  // namespace tarnwick::demo
