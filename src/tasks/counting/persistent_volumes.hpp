// The persistent root's volume trees as volume accounting opens and drops them.
#pragma once

#include <memory>

#include "src/tasks/counting/functions.hpp"

namespace kestrova::root_persistent {
class RootPersistent;
}

namespace kestrova::tasks::counting {

std::shared_ptr<PersistentVolumes> persistent_volumes_of(std::shared_ptr<root_persistent::RootPersistent> root);

}  // namespace kestrova::tasks::counting
