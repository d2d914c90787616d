/*
 * Routes each page call's answer either into the message's own reply or, once that reply is gone,
 * through a ticket settled later in the page. A per-call mutex and flag decide which path a given
 * answer takes. Late answers hop to the event-loop thread and are dropped when this object, its
 * view or the page that asked is gone.
 */
#include "lib/webview/page_replies.hpp"

#include <webkit2/webkit2.h>

#include <mutex>
#include <optional>

#include "lib/webview/bridge.hpp"
#include "lib/webview/main_thread.hpp"

namespace tarnwick::webview {
namespace {

// Whether the call is still in its message's handler, and what it answered there.
struct CallInHandler {
  std::mutex mutex;
  bool handling = true;
  std::optional<std::string> answer;
};

}  // namespace

void PageReplies::answer(JSCValue* value, WebKitScriptMessageReply* reply,
                         const std::function<void(Reply)>& run) {
  auto call = std::make_shared<CallInHandler>();
  // Tickets start at 1 and grow; they are only made on the event-loop thread, so the counter needs
  // no lock.
  const std::uint64_t ticket = ++last_ticket_;
  // The page number captured here is compared in deliver, so an answer from before a reload is
  // dropped.
  run(Reply([call, self = weak_from_this(), page = page_, ticket](bool ok, std::string payload) {
    std::string text = reply_text(ok, payload);
    {
      const std::lock_guard lock(call->mutex);
      // An answer given before run returns, from any thread, is kept for the message's own reply.
      if (call->handling) {
        call->answer = std::move(text);
        return;
      }
    }
    post_to_main([self, page, ticket, text = std::move(text)] {
      if (auto replies = self.lock()) replies->deliver(page, ticket, text);
    });
  }));
  std::string now;
  {
    const std::lock_guard lock(call->mutex);
    call->handling = false;
    // Unanswered by now: the page gets a ticket text and waits for deliver.
    now = call->answer ? std::move(*call->answer) : ticket_text(ticket);
  }
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), now.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
}

void PageReplies::deliver(std::uint64_t page, std::uint64_t ticket, const std::string& text) {
  if (view_ == nullptr || page != page_) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The two entries become the function's named arguments.
  g_variant_dict_insert(&arguments, "ticket", "s", std::to_string(ticket).c_str());
  g_variant_dict_insert(&arguments, "text", "s", text.c_str());
  const std::string body = settle_call_body();
  // No result is asked for, so none is made in the engine either.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarnwick::webview
