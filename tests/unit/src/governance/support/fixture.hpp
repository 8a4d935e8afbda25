// Shared fixture of the governance tests: a runtime to drive coroutines, a temporary settings directory
// with the two governance files, a log sink that records the lines a test provokes, and a copy of a shared
// state taken under its read lock.
#pragma once

#include "src/governance/persist/structure.hpp"
#include "src/governance/state/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::governance::testing {

using kestrova::testing::LogLine;

class GovernanceFixture : public kestrova::testing::RuntimeFixture {
 protected:
  GovernanceFixture() : RuntimeFixture("kestrova_governance_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    files_ = persist::GovernanceFiles{(dir_ / "settings" / "governance.qzel").string(),
                                      (dir_ / "settings" / "governance_audit.qzel").string(), 4096};
  }

  state::GovernanceState snapshot(const state::GovernanceHandle& governance) {
    return run([](state::GovernanceHandle g) -> asio::awaitable<state::GovernanceState> {
      auto guard = co_await g->state.read();
      co_return *guard;
    }(governance));
  }

  persist::GovernanceFiles files_;
};

}  // namespace kestrova::governance::testing
