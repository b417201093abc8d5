/*
 * Builds the hub client and its authorised requests, and turns refusals and failed transfers into
 * the repository's errors. A client holds three HTTP clients that differ in redirect handling and
 * buffering, and its configuration is read again for each request built. A read passes the network
 * policy once, then enters the retry loop, where each attempt gets a fresh request with the read
 * time-out, token and configured headers. What comes back is left unmapped, and the error helpers
 * here serve the callers that map it.
 */
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"

#include <chrono>
#include <utility>

#include "cartridge/base/vo_endpoint.h"
#include "common/fatal.h"

namespace cartridge {
namespace {

constexpr const char* kUserAgent = "vantorel/0.1.0";

http::ClientOptions client_options(bool follow_redirects) {
  http::ClientOptions o = http::ClientOptions::defaults();
  o.user_agent = kUserAgent;
  o.connect_timeout = std::chrono::seconds(30);
  o.follow_redirects = follow_redirects;
  // Model files stream at disk speed: large reads from the connection, bodies
  // handed over in blocks of 1 MiB (a file write and a hash update each), at
  // most a few blocks queued ahead of the writer.
  o.receive_buffer_bytes = 512 * 1024;
  o.body_chunk_bytes = 1024 * 1024;
  o.body_queue_chunks = 4;
  return o;
}

// A header probe takes a few MiB from the start of a weight file, and a host may run dozens
// at once: small blocks and a short queue keep what each holds beside its own buffer small.
http::ClientOptions range_client_options() {
  http::ClientOptions o = client_options(true);
  o.receive_buffer_bytes = 0;
  o.body_chunk_bytes = 64 * 1024;
  // At most 8 blocks of 64 KiB, 512 KiB in all, wait in this queue, against 4 blocks of 1 MiB, 4
  // MiB, for a file download.
  o.body_queue_chunks = 8;
  return o;
}

}  // namespace

VantorelError network_refusal_error(const trevik::NetworkRefused& refused) {
  // The flag is true unless the refusal reports is_no_policy(), so a refusal by a policy stays
  // distinct from there being no policy.
  return VantorelError(PolicyRefusal{!refused.is_no_policy(), refused.to_string()});
}

HttpError http_error_of(const http::TransportError& error) {
  HttpError out;
  out.text = error.text;
  switch (error.kind) {
    case http::TransportError::Kind::Timeout:
      out.kind = HttpError::Kind::Timeout;
      break;
    case http::TransportError::Kind::Connect:
      out.kind = HttpError::Kind::Connect;
      break;
    default:
      // Send and Cancelled land here too, so the result no longer tells a stopped transfer from a
      // broken one; read_failure_error() keeps that difference.
      out.kind = HttpError::Kind::Other;
      break;
  }
  return out;
}

VantorelError read_failure_error(std::string message, const http::TransportError& error) {
  using Kind = http::TransportError::Kind;
  VantorelError::NoAnswer no_answer = VantorelError::NoAnswer::kNotSo;
  // Send counts as unreachable here although http_error_of() files it under Other. Kinds not named
  // in either branch keep kNotSo.
  if (error.kind == Kind::Connect || error.kind == Kind::Timeout || error.kind == Kind::Send) {
    no_answer = VantorelError::NoAnswer::kUnreachable;
  } else if (error.kind == Kind::Cancelled) {
    no_answer = VantorelError::NoAnswer::kStopped;
  }
  return network_error(std::move(message), no_answer);
}

// Members are initialised in the order the class declares them, and endpoint_ comes before
// config_. The endpoint must be copied out before the configuration is moved, so swapping those
// two declarations would read a moved-from string.
VezivirOrurRepository::VezivirOrurRepository(trevik::NetworkAccess network, RepositoryConfig config,
                                             http::Client client, http::Client no_redirect_client,
                                             http::Client range_client,
                                             net_retry::RetryHooks retry_hooks)
    : endpoint_(config.endpoint),
      config_(std::move(config)),
      client_(std::move(client)),
      no_redirect_client_(std::move(no_redirect_client)),
      range_client_(std::move(range_client)),
      network_(std::move(network)),
      retry_hooks_(std::move(retry_hooks)) {}

VezivirOrurRepository VezivirOrurRepository::create(trevik::NetworkAccess network,
                                                    const net_retry::RetryHooks& retry_hooks) {
  auto client = http::Client::create(client_options(true));
  if (!client.ok()) common::fatal("Failed to create HTTP client");
  auto no_redirect = http::Client::create(client_options(false));
  if (!no_redirect.ok()) common::fatal("Failed to create no-redirect HTTP client");
  auto ranges = http::Client::create(range_client_options());
  if (!ranges.ok()) common::fatal("Failed to create range HTTP client");

  RepositoryConfig config;
  config.name = "vezivirorur";
  config.endpoint = vo_endpoint();
  config.timeout_secs = 300;
  config.max_retries = 3;
  return VezivirOrurRepository(std::move(network), std::move(config), std::move(client).value(),
                               std::move(no_redirect).value(), std::move(ranges).value(),
                               retry_hooks);
}

VantorelError VezivirOrurRepository::stopped_read_error(std::string_view what) {
  // Starting from the HTTP layer's own cancellation error gives a caller that stops waiting the
  // same text and mapping as a transfer that was itself stopped.
  const http::TransportError stopped = http::cancelled_error();
  return read_failure_error(std::string(what) + ": " + stopped.text, stopped);
}

void VezivirOrurRepository::configure(RepositoryConfig config) {
  config_ = std::move(config);
  // Copied from config_, not from the parameter, which the line above has moved from. endpoint_ is
  // a separate copy, so both have to change together.
  endpoint_ = config_.endpoint;
}

AuthedRequest VezivirOrurRepository::authed_request_with_client(
    const http::Client& client, std::string method, std::string url,
    const std::optional<std::string>& token) const {
  AuthedRequest out{client, http::Request(std::move(method), std::move(url))};
  // Set before the caller can adjust the request, so this is the default that a request with its
  // own time-out replaces.
  out.request.read_timeout(read_timeout_);
  if (token) out.request.sensitive_header("authorization", "Bearer " + *token);
  for (const auto& [name, value] : config_.headers) out.request.header(name, value);
  return out;
}

common::Result<net_retry::Outcome, VantorelError> VezivirOrurRepository::send_with_retry(
    const http::Client& client, std::string method, std::string url,
    const std::optional<std::string>& token, const net_retry::RetryPolicy& policy,
    std::string_view label, std::stop_token stop) const {
  // The policy is asked once, ahead of the loop: a refusal returns before any request is built and
  // uses up no retry. Code that calls send_adjusted() directly has to ask first.
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  return send_adjusted(client, method, url, token, policy, label, nullptr, stop);
}

net_retry::Outcome VezivirOrurRepository::send_adjusted(
    const http::Client& client, const std::string& method, const std::string& url,
    const std::optional<std::string>& token, const net_retry::RetryPolicy& policy,
    std::string_view label, const std::function<void(http::Request&)>& adjust,
    std::stop_token stop) const {
  // Each attempt builds its request afresh.
  return net_retry::retry_request(
      policy, label,
      [&] {
        AuthedRequest r = authed_request_with_client(client, method, url, token);
        // Runs last, after the time-out, token and configured headers are in place, and again on
        // each attempt, so it must give the same result when repeated. send_with_retry() passes a
        // null function, and calling an empty std::function would throw.
        if (adjust) adjust(r.request);
        // The stop token goes to the transfer and to the retry loop, so a stop reaches both the
        // request under way and the loop around it.
        return r.send(stop);
      },
      stop, retry_hooks_);
}

}  // namespace cartridge
