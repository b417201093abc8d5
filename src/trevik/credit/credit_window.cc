/*
 * Runs each window event as one locked step: a clone of the state goes through a formal function,
 * and the window that comes back replaces the state. An accepted arrival is committed on the spot,
 * while the calls that can grant credit commit through store, which also turns the formal grant
 * into a uint64_t.
 */
#include "trevik/credit/credit_window.h"

#include <utility>
#include <variant>

#include "common/fatal.h"
#include "trevik/credit/credit_count.h"

namespace trevik {

namespace fc = formal::credit;

CreditWindow::CreditWindow(uint64_t initial_credit) : state_(fc::window::opened(initial_credit)) {}

CreditWindow::CreditWindow(fc::Window state) : state_(std::move(state)) {}

bool CreditWindow::arrive() {
  std::lock_guard lock(mu_);
  // On overrun the clone is dropped, so state_ stays as it was.
  fc::Arrival arrival = fc::window::arrive(state_.clone());
  auto* accepted = std::get_if<fc::Arrival::Accepted>(&arrival.value);
  if (accepted == nullptr) return true;
  state_ = std::move(accepted->window);
  return false;
}

std::optional<uint64_t> CreditWindow::consumed() {
  std::lock_guard lock(mu_);
  uint64_t grant = store(fc::window::consume(state_.clone()));
  // The new window is already stored here, so an item that earns no credit yet still counts toward
  // a later batch.
  if (grant == 0) return std::nullopt;
  return grant;
}

uint64_t CreditWindow::continued() {
  std::lock_guard lock(mu_);
  uint64_t grant = store(fc::window::continued(state_.clone()));
  if (grant == 0) common::fatal("a continued chunk is always granted back");
  return grant;
}

std::optional<uint64_t> CreditWindow::flush() {
  std::lock_guard lock(mu_);
  uint64_t grant = store(fc::window::flush(state_.clone()));
  if (grant == 0) return std::nullopt;
  return grant;
}

fc::Window CreditWindow::state() const {
  std::lock_guard lock(mu_);
  return state_.clone();
}

uint64_t CreditWindow::store(fc::Granted granted) {
  uint64_t grant = credit_count(granted.grant);
  state_ = std::move(granted.window);
  return grant;
}

}  // namespace trevik
