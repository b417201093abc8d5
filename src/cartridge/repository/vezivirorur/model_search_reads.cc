// The hub's model search: cursor paging until the wanted number of distinct
// hits is there, then every hit refined into its variants.
//
// Each page asks the hub for no more hits than are still wanted (and as many
// more as the page before repeated), and every new hit a page brings is
// answered, so the cursor handed back (the hub's cursor after the last page)
// resumes right after the last hit answered: walking the answers by their next
// cursors shows every hit once, when the hub's own cursors resume right after
// its pages.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/refine/remote_refine.h"
#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "cartridge/repository/vezivirorur/roz_body.h"
#include "cartridge/repository/vezivirorur/search_paging.h"
#include "cartridge/repository/vezivirorur/search_rows.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "http/status_reason.h"

namespace cartridge {
namespace {

// The most refinements that run at the same time; further hits wait for a
// free worker. Each holds a thread blocked on the hub.
constexpr size_t kMaxConcurrentRefinements = 16;

// Where the refinements of a search write their log lines: nowhere, so that
// nothing of them reaches the host. Safe to share between threads.
class DiscardingLog final : public LogSink {
 public:
  void log(std::string_view, std::string_view) override {}
};

using Refinement = common::Result<std::vector<RefinedSpec>, VantorelError>;

}  // namespace

Repository::Result<ModelSearchResponse> VezivirOrurRepository::search_models(
    const ModelSearchRequest& request, const Token& token) {
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  const std::string base = endpoint_ + "/api/models";
  // Built before anything is sent, so that a bad sort is refused first.
  auto parameters = search_query_parameters(request);
  if (!parameters.ok()) return common::err(std::move(parameters).error());

  std::optional<std::string> cursor = request.cursor;
  if (cursor && cursor->empty()) cursor.reset();
  std::unordered_set<std::string> seen;
  std::vector<VoSearchResult> hits;
  std::optional<std::string> next_cursor;
  std::optional<std::string> previous_cursor;
  bool first_page = true;
  // Cursors already asked for: a next link back to one of them would serve the
  // same pages again and again, so the paging ends there.
  std::unordered_set<std::string> asked{cursor.value_or("")};
  size_t repeated = 0;  // hits of the last page that had been seen before
  size_t pages_without_new_hit = 0;

  while (true) {
    if (!first_page) parameters = search_query_parameters(request, hits.size(), repeated);
    const std::string url = search_page_url(base, *parameters, cursor);
    auto outcome =
        send_with_retry(client_, "GET", url, token, kRozReadRetryPolicy, "search models");
    if (!outcome.ok()) return common::err(std::move(outcome).error());
    if (!outcome->ok()) {
      return common::err(network_error("Failed to search models: " + outcome->error().text));
    }
    http::Response& response = outcome->value();
    const int status = response.status();
    if (auto auth = check_auth_status(status, "model search", token.has_value())) {
      return common::err(std::move(*auth));
    }
    if (status < 200 || status > 299) {
      return common::err(
          network_error("HTTP " + http::status_text(status) + " when searching models"));
    }
    next_cursor = extract_cursor_from_link_header(response.headers(), "next");
    if (first_page) previous_cursor = extract_cursor_from_link_header(response.headers(), "prev");
    first_page = false;

    auto body = read_body_limited(response, kMaxModelInfoBytes);
    if (!body.ok()) {
      return common::err(network_error("Failed to read search response: " + body.error()));
    }
    auto page = parse_vo_search_results(*body);
    if (!page.ok()) {
      return common::err(VantorelError(VantorelError::Serialization{
          "Failed to parse search results: " + page.error().to_string() +
          ". Response: " + body_preview(*body)}));
    }
    const size_t page_length = page->size();
    const size_t taken = take_new_results(seen, hits, std::move(page).value());
    repeated = page_length - taken;
    pages_without_new_hit = taken == 0 ? pages_without_new_hit + 1 : 0;

    // A hub that sends more than it was asked for still has every new hit of
    // its page answered: dropping one would skip it, the next cursor being
    // past it.
    if (!request.limit) break;
    if (hits.size() >= *request.limit) break;
    if (page_length == 0 || !next_cursor) break;
    // A page of hits already seen goes on: a hub whose pages overlap, or
    // whose order shifted, may still have new hits further on.
    if (pages_without_new_hit >= kMaxSearchPagesWithoutNewHit) break;
    if (!asked.insert(*next_cursor).second) break;
    cursor = next_cursor;
  }

  // Every hit is refined against its own client over the same hub and caches.
  // Rows come out in hit order whatever order the refinements finish in.
  DiscardingLog discard;
  std::vector<std::optional<Refinement>> refined(hits.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < hits.size(); i = next++) {
      VezivirOrurRepository probe(network_, config_, client_, no_redirect_client_, range_client_,
                                  retry_hooks_);
      probe.use_caches(caches_);
      refined[i].emplace(
          refine_remote_spec(probe, "vo:" + hits[i].id, token, std::nullopt, discard));
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t helpers = std::min(hits.size(), kMaxConcurrentRefinements) - (hits.empty() ? 0 : 1);
    for (size_t i = 0; i < helpers; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only make the refinements slower
      }
    }
    work();
  }

  ModelSearchResponse answer;
  for (size_t i = 0; i < hits.size(); ++i) {
    std::vector<ModelSearchResult> rows = search_rows_for_hit(hits[i], *refined[i]);
    std::move(rows.begin(), rows.end(), std::back_inserter(answer.models));
  }
  answer.returned_count = static_cast<uint32_t>(std::min<size_t>(answer.models.size(), UINT32_MAX));
  answer.next_cursor = std::move(next_cursor);
  answer.has_more = answer.next_cursor.has_value();
  answer.previous_cursor = std::move(previous_cursor);
  return answer;
}

}  // namespace cartridge
