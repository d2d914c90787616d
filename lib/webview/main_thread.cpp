/*
 * Posts a job to the default main context as an idle source that runs it once and then frees it.
 */
#include "lib/webview/main_thread.hpp"

#include <glib.h>

namespace tarnwick::webview {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // drop deletes the heap copy of the job when the source goes, after its one run.
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(job)), drop);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tarnwick::webview
