// Shared fixture of the governance tests: a runtime to drive coroutines, a temporary settings directory
// with the two governance files, and a log sink that records the lines a test provokes.
#pragma once

#include "src/governance/persist/structure.hpp"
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

  persist::GovernanceFiles files_;
};

}  // namespace kestrova::governance::testing
