// The policy commands: the manifest commands ("policy-validate", "policy-plan", "policy-apply",
// "policy-export"), the inspection commands ("policy-view", "policy-explain", "policy-history") and the
// single-rule changes and previews ("policy-grant", "policy-revoke", "policy-deny",
// "policy-remove-denial", "policy-preview-grant", "policy-preview-revoke"). Each checks its caller
// first (the inspection commands admit any account, the others only the superowner), reads its
// arguments, works on the installed governance and completes with the reply line without its line feed.
// The credentials lock is released before any governance lock is taken. Many requests may run these at
// once; `credentials` must stay alive until the returned task has completed.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/views/functions.hpp"

namespace kestrova::raw_operations::governance_ops {

using credentials::SharedCredentials;

// The caller: "Invalid request" with fewer than two credentials, "Invalid credentials" when they are no
// account's; otherwise the user name and whether it is the superowner.
asio::awaitable<std::expected<governance::views::CallerIdentity, std::string>> identity(
    const protocol::RawRequest& request, SharedCredentials& credentials);
// identity, then only the superowner passes (the refusal is a governance permission denial); gives the
// superowner's user name.
asio::awaitable<std::expected<std::string, std::string>> require_superowner(const protocol::RawRequest& request,
                                                                            SharedCredentials& credentials);

// Replies with the plan of the submitted manifest ({"plan":...,"valid":true}); changes nothing.
asio::awaitable<std::string> validate_manifest(protocol::RawRequest request, SharedCredentials& credentials);
asio::awaitable<std::string> plan_manifest(protocol::RawRequest request, SharedCredentials& credentials);
// Replaces every grant and denial with the manifest's; also recovers an unhealthy governance.
asio::awaitable<std::string> apply_manifest(protocol::RawRequest request, SharedCredentials& credentials);
// The stored rules as a manifest, JSON or ("format" "yaml"/"yml") YAML text.
asio::awaitable<std::string> export_manifest(protocol::RawRequest request, SharedCredentials& credentials);

asio::awaitable<std::string> view(protocol::RawRequest request, SharedCredentials& credentials);
asio::awaitable<std::string> explain(protocol::RawRequest request, SharedCredentials& credentials);
asio::awaitable<std::string> history(protocol::RawRequest request, SharedCredentials& credentials);

// Adds (`add`) or removes one rule of the grants or (`denials`) the denials.
asio::awaitable<std::string> mutate(protocol::RawRequest request, SharedCredentials& credentials, bool add,
                                   bool denials);
// What mutate with the same modes would do, without changing anything.
asio::awaitable<std::string> preview_mutation(protocol::RawRequest request, SharedCredentials& credentials, bool add,
                                             bool denials);

}  // namespace kestrova::raw_operations::governance_ops
