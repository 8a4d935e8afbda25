// Waiting in end-to-end tests for what the server does in the background.
#pragma once

#include <chrono>
#include <functional>

namespace kestrova::e2e {

// Polls `done` every 50 ms until it holds or `timeout` passes; returns its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace kestrova::e2e
