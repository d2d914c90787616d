#pragma once
// For tests only: the real engine with a way to make a chosen call of one operation return a
// chosen code, and a record of every call, so each failure path and its clean-up can be checked.
#include <array>
#include <string>
#include <vector>

#include "platform/wfp/wfp.hpp"

namespace tarnwick::wfp {

class FailingApi : public Api {
 public:
  enum class Op {
    engine_open,
    engine_close,
    transaction_begin,
    transaction_commit,
    transaction_abort,
    sublayer_add,
    filter_add,
    count_  // how many there are; not an operation
  };

  // The `call`-th call (from 1) of `op` returns `code`. Normally the real operation is skipped;
  // with `perform` it runs first and its own result is replaced.
  void fail(Op op, int call, Result code, bool perform = false);

  // One line per call, in order: the operation's name, for adds followed by the object's key.
  const std::vector<std::string>& calls() const { return calls_; }
  // Everything passed to the adds, failed calls included.
  const std::vector<Sublayer>& sublayers() const { return sublayers_; }
  const std::vector<Filter>& filters() const { return filters_; }

  Result engine_open(std::u16string_view server_name, std::uint32_t authn_service, const Session& session,
                     EngineHandle& engine) override;
  Result engine_close(EngineHandle& engine) override;
  Result transaction_begin(EngineHandle& engine, std::uint32_t flags) override;
  Result transaction_commit(EngineHandle& engine) override;
  Result transaction_abort(EngineHandle& engine) override;
  Result sublayer_add(EngineHandle& engine, const Sublayer& sublayer) override;
  Result filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id) override;

 private:
  struct Failure {
    Op op;
    int call;
    Result code;
    bool perform;
  };
  template <typename Real>
  Result call(Op op, std::string line, Real real);

  std::vector<Failure> failures_;
  std::array<int, static_cast<std::size_t>(Op::count_)> counts_{};
  std::vector<std::string> calls_;
  std::vector<Sublayer> sublayers_;
  std::vector<Filter> filters_;
};

}  // namespace tarnwick::wfp
