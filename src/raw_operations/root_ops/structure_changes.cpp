#include "src/raw_operations/root_ops/handles.hpp"

namespace kestrova::raw_operations::root_ops {

runtime::AsyncRwLock& structure_changes() {
  static runtime::AsyncRwLock lock;
  return lock;
}

}  // namespace kestrova::raw_operations::root_ops
