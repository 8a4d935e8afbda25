// Where the governance state is saved: the policy file, the audit file and the block size of their
// padding. A plain value, copied into the shared governance at start-up; safe to read from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::governance::persist {

struct GovernanceFiles {
  std::string policy_path;
  std::string audit_path;
  std::size_t block_size = 4096;

  // "governance.qzel" and "governance_audit.qzel" in the settings directory, padded to PAGE_SIZE.
  static GovernanceFiles defaults();
};

}  // namespace kestrova::governance::persist
