#pragma once
// The way back from the client to the page's calls. A call answered while its message is being
// handled is answered through the message's own reply. A call answered later gets a ticket in
// that reply instead, and its answer goes to the page by the ticket, and only while the page that
// asked is still the one shown: each load and each end of the web process begins a new page.
//
// Nothing of the page's script engine is kept past the handling of a message: a reply held until
// a slow command answered kept the engine's context alive beyond its page, and WebKit's
// reply channel hands an old page's late replies to the calls of the page loaded after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/webview/invocation.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tarnwick::webview {

class PageReplies : public std::enable_shared_from_this<PageReplies> {
 public:
  // `view` must outlive this object, or be forgotten first (forget_view).
  explicit PageReplies(WebKitWebView* view) : view_(view) {}

  // Answers the message `value` posted with `reply`: `run` is given the call's Reply, which may
  // be answered at once or later, from any thread. On the event-loop thread, during the message's
  // signal.
  void answer(JSCValue* value, WebKitScriptMessageReply* reply, const std::function<void(Reply)>& run);

  // The page shown is no longer the one that made the calls still waiting; their answers are
  // dropped. On the event-loop thread.
  void page_changed() { ++page_; }
  // The view is going: every answer still to come is dropped.
  void forget_view() { view_ = nullptr; }

 private:
  void deliver(std::uint64_t page, std::uint64_t ticket, const std::string& text);

  WebKitWebView* view_;
  std::uint64_t page_ = 0;
  std::uint64_t last_ticket_ = 0;
};

}  // namespace tarnwick::webview
