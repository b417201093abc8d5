// The model hub's metadata reads: model information and the model type of a
// repository's configuration file.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "cartridge/repository/vezivirorur/roz_body.h"
#include "cartridge/repository/vezivirorur/roz_paths.h"
#include "cartridge/repository/vezivirorur/token_cache_key.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "http/status_reason.h"

namespace cartridge {
namespace {

// The seconds of a 429's Retry-After when it is a plain unsigned decimal
// number with an optional leading "+"; 60 otherwise.
std::string rate_limit_seconds(const http::Response& response) {
  auto value = response.header("retry-after");
  if (!value) return "60";
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // UINT64_MAX has 20 digits, so a longer value is answered with 60 without being read, even one
  // that is long only through leading zeros. The "+" is already gone here and does not count; a
  // lone "+" leaves nothing and also gives 60.
  if (v.empty() || v.size() > 20) return "60";
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return "60";
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 still fits and gives exactly UINT64_MAX; a 6 lowers
    // the bound to 1844674407370955160, so the answer is 60.
    if (n > (UINT64_MAX - digit) / 10) return "60";
    n = n * 10 + digit;
  }
  // Printed from the number, not copied from the header, so "+007" comes out as "7".
  return std::to_string(n);
}

// The error for a reply that is a list where one model was expected. An empty id gets a hint to
// search instead, as there is no name to report.
VantorelError search_listing_not_found(std::string_view repo_id) {
  if (repo_id.empty()) {
    return VantorelError::ModelNotFound{
        "Empty model name provided. Use search_models() to browse available models."};
  }
  return VantorelError::ModelNotFound{std::string(repo_id)};
}

}  // namespace

// Goes through read_shared with a key made of the id and a part derived from the token, so that a
// change of either asks under another key. The request itself is made by
// fetch_model_info_uncached.
common::Result<VoModelInfo, VantorelError> VezivirOrurRepository::fetch_model_info(
    std::string_view repo_id, const std::optional<std::string>& token, std::stop_token stop) {
  std::string key = "info:" + std::string(repo_id) + ":" + token_cache_key(token);
  // The callable owns copies of the id and the token: repo_id is only a view, and the callable
  // must not depend on the caller's string. It works on the client it is handed, not on this
  // object.
  return read_shared(
      *caches_.model_info, key, "Failed to fetch model info",
      [id = std::string(repo_id), token](const VezivirOrurRepository& client, std::stop_token s) {
        return client.fetch_model_info_uncached(id, token, s);
      },
      std::move(stop));
}

// One request, judged in steps: the network permission, the id, the transport outcome, the status,
// and only then the body. The specific statuses must stay ahead of the general non-2xx test, which
// would otherwise swallow their messages.
common::Result<VoModelInfo, VantorelError> VezivirOrurRepository::fetch_model_info_uncached(
    std::string_view repo_id, const std::optional<std::string>& token, std::stop_token stop) const {
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  // An empty id is sent as it is: the hub answers it with a search listing.
  if (!repo_id.empty()) {
    if (auto id = checked_repo_id(repo_id); !id.ok()) return common::err(std::move(id).error());
  }
  const std::string url = endpoint_ + "/api/models/" + std::string(repo_id) + "?blobs=true";
  net_retry::Outcome outcome = send_adjusted(client_, "GET", url, token, kRozReadRetryPolicy,
                                             "fetch model info", nullptr, stop);
  if (!outcome.ok()) {
    return common::err(
        read_failure_error("Failed to fetch model info: " + outcome.error().text, outcome.error()));
  }
  http::Response& response = outcome.value();
  const int status = response.status();

  if (status == 404)
    return common::err(VantorelError(VantorelError::ModelNotFound{std::string(repo_id)}));
  if (auto auth = check_auth_status(status, repo_id, token.has_value())) {
    return common::err(std::move(*auth));
  }
  if (status == 502 || status == 503 || status == 504) {
    return common::err(network_error("VezivirOrur server error (" + http::status_text(status) +
                                     "). Try again later"));
  }
  if (status == 429) {
    return common::err(network_error("Rate limited by VezivirOrur API. Try again in " +
                                     rate_limit_seconds(response) + " seconds"));
  }
  // Takes what the tests above let through, such as a 500 or a redirect status that reached this
  // point.
  if (status < 200 || status > 299) {
    return common::err(
        network_error("HTTP " + http::status_text(status) + " when fetching model info"));
  }

  auto body = read_body_limited(response, kMaxModelInfoBytes, stop);
  if (!body.ok()) return common::err(network_error("Failed to read response: " + body.error()));
  const std::string& text = body.value();

  // Looks past leading whitespace for an array, which is a search listing and not one model. It
  // has to come before the parsing, or the caller would get a parse error instead of
  // ModelNotFound. A blank body finds no character and goes on to the parser.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    return common::err(search_listing_not_found(repo_id));
  }
  auto info = parse_vo_model_info(text);
  if (info.ok()) return std::move(info).value();
  // A 2xx reply can still carry an error document, so this is tried once the text has failed as
  // model information. If it is neither, the first parser's error is the one reported, with a
  // preview of the body.
  if (auto api = parse_vo_error_response(text); api.ok()) {
    std::string message;
    if (api->message) {
      message = *api->message;
    } else if (api->error.is_string()) {
      message = api->error.get<std::string>();
    } else {
      // An error that is not a string is shown as JSON: {"code":1} becomes "API error:
      // {"code":1}".
      message = "API error: " + api->error.dump();
    }
    return common::err(
        VantorelError(VantorelError::RepositoryError{"VezivirOrur API error: " + message}));
  }
  return common::err(VantorelError(
      VantorelError::Serialization{"Failed to parse model info: " + info.error().to_string() +
                                   ". Response: " + body_preview(text)}));
}

common::Result<std::optional<std::string>, VantorelError>
VezivirOrurRepository::fetch_model_type_from_config(std::string_view repo_id,
                                                    const std::optional<std::string>& token,
                                                    std::stop_token stop) {
  std::string key = "cfgtype:" + std::string(repo_id) + ":" + token_cache_key(token);
  return read_shared(
      *caches_.config_type, key, "Failed to fetch config.json",
      [id = std::string(repo_id), token](const VezivirOrurRepository& client, std::stop_token s) {
        return client.fetch_model_type_from_config_uncached(id, token, s);
      },
      std::move(stop));
}

// Answers none, not an error, when there is no configuration file or it names no usable type.
// Refusals, failed requests and malformed JSON remain errors.
common::Result<std::optional<std::string>, VantorelError>
VezivirOrurRepository::fetch_model_type_from_config_uncached(
    std::string_view repo_id, const std::optional<std::string>& token, std::stop_token stop) const {
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  // Unlike the model information read, an empty id is checked here too.
  if (auto id = checked_repo_id(repo_id); !id.ok()) return common::err(std::move(id).error());
  const std::string url = endpoint_ + "/" + std::string(repo_id) + "/resolve/main/config.json";
  net_retry::Outcome outcome = send_adjusted(client_, "GET", url, token, kRozReadRetryPolicy,
                                             "fetch config.json", nullptr, stop);
  if (!outcome.ok()) {
    return common::err(read_failure_error("Failed to fetch config.json: " + outcome.error().text,
                                          outcome.error()));
  }
  http::Response& response = outcome.value();
  const int status = response.status();
  // Comes before the general status test, which would turn a repository without config.json into a
  // network error.
  if (status == 404) return std::optional<std::string>();
  if (auto auth = check_auth_status(status, repo_id, token.has_value())) {
    return common::err(std::move(*auth));
  }
  if (status < 200 || status > 299) {
    return common::err(network_error("HTTP " + http::status_text(status) +
                                     " when fetching config.json for " + std::string(repo_id)));
  }
  auto body = read_body_limited(response, kMaxTextFileBytes, stop);
  if (!body.ok())
    return common::err(network_error("Failed to read config.json body: " + body.error()));

  nlohmann::json value;
  // The parser reports bad input by throwing; it is caught here so that callers see only a Result.
  try {
    value = nlohmann::json::parse(body.value());
  } catch (const nlohmann::json::exception& e) {
    return common::err(VantorelError(VantorelError::Serialization{
        "Malformed config.json for " + std::string(repo_id) + ": " + e.what()}));
  }
  if (value.is_object()) {
    auto it = value.find("model_type");
    if (it != value.end() && it->is_string())
      return std::optional<std::string>(it->get<std::string>());
  }
  // Reached by valid JSON that is not an object, and by a model_type that is missing or not a
  // string, such as 7 or null.
  return std::optional<std::string>();
}

}  // namespace cartridge
