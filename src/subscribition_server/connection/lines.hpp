// The lines a subscription session writes: ServerSubResponse envelopes, each followed by "\n". Pure
// functions; callable from any thread.
#pragma once

#include <string>

#include "src/root_inmemory/change_channels.hpp"

namespace kestrova::subscribition_server::connection {

// {"status":true,"message":"Subscription started","payload":null,"error":null}
std::string started_line();

// {"status":false,"message":null,"payload":null,"error":<text>}
std::string failure_line(const std::string& text);

// The line of one change: "Key inserted/updated" with the payload members "__key__" (the key in decimal)
// and "__value__" (the value bytes as a JSON string; bytes that are not UTF-8 give ""), or "Key removed"
// with "__key__" alone. Made once per change, however many sessions write it.
const std::string& change_line(const root_inmemory::SharedChange& change);

}  // namespace kestrova::subscribition_server::connection
