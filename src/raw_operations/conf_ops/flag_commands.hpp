// The flag commands: the superowner switches reporting ("enable-reports" / "disable-reports"), the
// database-wide wait-for-index default ("enable-wait-for-index" / "disable-wait-for-index") and the
// subscription listener ("allow-subscriptions" / "restrict-subscriptions"). Each changes the flag in the
// running process and in the flags file (read, change, save under the file's lock on the blocking pool),
// so the setting also holds after a restart. Words after the command word are ignored. Callable from any task.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"

namespace kestrova::flags {
class Flags;
}

namespace kestrova::raw_operations::conf_ops {

// "Reporting enabled" / "Reporting disabled". Memory changes first, so a file that cannot be written
// still leaves the running server as asked.
asio::awaitable<std::string> manage_logging_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           flags::Flags& flags, bool enable);

// "Wait-for-index enabled DB-wide (persistent writes block until indexed)" / "Wait-for-index disabled
// DB-wide (asynchronous background indexing)". Memory changes first, as for the reports.
asio::awaitable<std::string> set_wait_for_index_raw_processing(protocol::RawRequest request,
                                                               credentials::SharedCredentials& credentials,
                                                               flags::Flags& flags, bool enable);

// "Subscriptions allowed" / "Subscriptions restricted". Memory changes only once the file is saved; the
// listener stops accepting within its check interval, or binds again at its next look.
asio::awaitable<std::string> manage_subscription_raw_processing(protocol::RawRequest request,
                                                                credentials::SharedCredentials& credentials,
                                                                flags::Flags& flags, bool allow);

}  // namespace kestrova::raw_operations::conf_ops
