/*
 * Each override sends its operation through call, which numbers calls per operation from 1, logs a
 * line, and checks the armed failures. A matching one returns its code, after running the real
 * operation only when perform is set; otherwise the real result comes back.
 */
#include "tests/service/tunnel/failing_api.hpp"

namespace tarnwick::wfp {

void FailingApi::fail(Op op, int call, Result code, bool perform) {
  failures_.push_back({op, call, code, perform});
}

template <typename Real>
Result FailingApi::call(Op op, std::string line, Real real) {
  // The count rises before the failure check, so a failed call still uses up its number: the third
  // filter_add is call 3 whether or not earlier ones failed.
  const int n = ++counts_[static_cast<std::size_t>(op)];
  calls_.push_back(std::move(line));
  // The first armed entry matching this operation and count wins; later duplicates never apply.
  for (const auto& f : failures_) {
    if (f.op != op || f.call != n) continue;
    if (f.perform) real();
    return f.code;
  }
  return real();
}

Result FailingApi::engine_open(std::u16string_view server_name, std::uint32_t authn_service,
                               const Session& session, EngineHandle& engine) {
  return call(Op::engine_open, "engine_open",
              [&] { return Api::engine_open(server_name, authn_service, session, engine); });
}

Result FailingApi::engine_close(EngineHandle& engine) {
  return call(Op::engine_close, "engine_close", [&] { return Api::engine_close(engine); });
}

Result FailingApi::transaction_begin(EngineHandle& engine, std::uint32_t flags) {
  return call(Op::transaction_begin, "transaction_begin",
              [&] { return Api::transaction_begin(engine, flags); });
}

Result FailingApi::transaction_commit(EngineHandle& engine) {
  return call(Op::transaction_commit, "transaction_commit", [&] { return Api::transaction_commit(engine); });
}

Result FailingApi::transaction_abort(EngineHandle& engine) {
  return call(Op::transaction_abort, "transaction_abort", [&] { return Api::transaction_abort(engine); });
}

Result FailingApi::sublayer_add(EngineHandle& engine, const Sublayer& sublayer) {
  // Recorded before the call, so a failed add still shows in sublayers().
  sublayers_.push_back(sublayer);
  return call(Op::sublayer_add, "sublayer_add " + to_string(sublayer.key),
              [&] { return Api::sublayer_add(engine, sublayer); });
}

Result FailingApi::filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id) {
  filters_.push_back(filter);
  return call(Op::filter_add, "filter_add " + to_string(filter.key),
              [&] { return Api::filter_add(engine, filter, id); });
}

}  // namespace tarnwick::wfp
