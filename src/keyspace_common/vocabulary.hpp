// The small words shared by requests, both roots and their change channels: the name form and the result
// order. Kept apart from the records so that the request record and the change channels can name them
// without the records' heavier headers.
#pragma once

#include <memory>
#include <string>

namespace kestrova::keyspace_common {

// Store and keyspace names as requests carry them: immutable and shared.
using SharedText = std::shared_ptr<const std::string>;

// The order of listed keys and search results.
enum class ResultOrder { Ascending, Descending };

}  // namespace kestrova::keyspace_common
