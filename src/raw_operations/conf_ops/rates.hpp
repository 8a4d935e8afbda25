// "snapshot-rate" and "expiration-check": the superowner sets the seconds between snapshot passes or
// between expiry sweeps. Each changes the configuration file and then the shared record, holding the
// record's write lock from before the file is read until the record holds the new value, so the two never
// interleave and the running loops pick the value up at their next cycle. Callable from any task.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"

namespace kestrova::raw_operations::conf_ops {

// Applies `change` to the configuration file (read, change, save on the blocking pool) and, once saved,
// to the shared record, under the record's write lock. ErrorReadingFiles or ErrorSavingFiles (logged),
// the shared record then unchanged.
asio::awaitable<Result<void>> change_configuration(configuration::SharedConfiguration& shared,
                                                   std::function<void(configuration::Configuration&)> change);

// "snapshot-rate", <seconds> (an unsigned 64-bit decimal; 0 stops the snapshots). Fewer than two
// credentials answer "Invalid request". "Snapshot rate updated".
asio::awaitable<std::string> set_snapshot_rate(protocol::RawRequest request, credentials::SharedCredentials& credentials,
                                               configuration::SharedConfiguration& configuration);

// "expiration-check", <seconds> (an unsigned 64-bit decimal, 0 included): a word that is not such a
// number is logged with the reason and answered "Invalid request". "Expiration-check rate updated".
asio::awaitable<std::string> change_expiration_raw_processing(protocol::RawRequest request,
                                                              credentials::SharedCredentials& credentials,
                                                              configuration::SharedConfiguration& configuration);

}  // namespace kestrova::raw_operations::conf_ops
