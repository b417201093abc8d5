/*
 * Gives VantorelError its message text and answers the questions callers ask to choose their next
 * step. The text comes from Display, which to_string applies to whichever alternative the error
 * holds. The predicates never look at that text: they go by the alternative, its fields or the
 * system error code it carries, so wording can change without changing decisions. Those about disk
 * and permissions all pass through system_cause and is_errno.
 */
#include "cartridge/model/error.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace cartridge {
namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The visitor needs a call operator that accepts each alternative of the variant, so a newly added
// kind of error needs its own overload here.
struct Display {
  using E = VantorelError;
  std::string operator()(const E::ModelNotFound& e) const {
    return "Model " + quoted(e.model) + " not found in repository";
  }
  std::string operator()(const E::ModelNotAvailable& e) const {
    return "Model " + quoted(e.model) + " not available locally";
  }
  std::string operator()(const E::DownloadFailed& e) const {
    return "Failed to download model " + quoted(e.model) + ": " + e.reason;
  }
  std::string operator()(const E::DownloadInterrupted& e) const {
    return "Download of model " + quoted(e.model) + " was interrupted";
  }
  std::string operator()(const E::FileSystem& e) const { return "File system error: " + e.message; }
  std::string operator()(const E::InsufficientDiskSpace& e) const {
    return "Insufficient disk space at " + e.path + ": needed " + std::to_string(e.needed) +
           " bytes, only " + std::to_string(e.available) + " bytes available";
  }
  std::string operator()(const E::Network& e) const { return "Network error: " + e.message; }
  // Passed on as it is, without a prefix, unlike the wrapped error texts further down.
  std::string operator()(const E::PolicyRefused& e) const { return e.refusal.text; }
  std::string operator()(const E::Configuration& e) const {
    return "Configuration error: " + e.message;
  }
  std::string operator()(const E::ChecksumMismatch& e) const {
    return "Checksum verification failed for " + quoted(e.file) + ": expected " + e.expected +
           ", got " + e.actual;
  }
  std::string operator()(const E::RepositoryError& e) const {
    return "Repository error: " + e.message;
  }
  std::string operator()(const E::AuthenticationRequired& e) const {
    return "Authentication required for " + quoted(e.model) + ": " + e.detail;
  }
  std::string operator()(const E::NotFoundOrGated& e) const {
    return quoted(e.model) +
           " is not on Vezivir Orur, or is private or gated: without a token Vezivir Orur "
           "answers both the same way (401). Check the name; if it is right, pass a token in "
           "the cap's vo_token argument.";
  }
  std::string operator()(const E::AccessForbidden& e) const {
    return "Access forbidden for " + quoted(e.model) + ": " + e.detail;
  }
  std::string operator()(const E::Serialization& e) const {
    return "Serialization error: " + e.message;
  }
  std::string operator()(const E::InvalidModelName& e) const {
    return "Invalid model name " + quoted(e.name) + ": " + e.reason;
  }
  std::string operator()(const E::Timeout& e) const {
    return "Operation timed out after " + std::to_string(e.seconds) + " seconds";
  }
  std::string operator()(const E::Io& e) const { return "I/O error: " + e.error.text; }
  std::string operator()(const E::Http& e) const { return "HTTP error: " + e.error.text; }
  std::string operator()(const E::Json& e) const { return "JSON error: " + e.error.text; }
  std::string operator()(const E::RepositoryNotFound& e) const {
    return "Repository with prefix " + quoted(e.prefix) + " not found";
  }
  std::string operator()(const E::InvalidSpec& e) const {
    return "Model spec error: " + e.error.to_string();
  }
};

}  // namespace

// The system category matters: is_errno ignores codes outside the system and generic categories,
// so with another one a full disk would not be recognised.
IoError IoError::from_errno(int err) {
  return IoError(std::error_code(err, std::system_category()));
}

std::string VantorelError::to_string() const { return std::visit(Display{}, v_); }

// Depends on the kind of failure first and on its details second. Each Network error counts,
// whatever its no_answer says, but an Http error counts only for a timeout or a failed connection,
// and a RepositoryError only when its maker filled in transient. DownloadFailed is not retryable,
// whereas DownloadInterrupted is.
bool VantorelError::is_retryable() const {
  if (is<DownloadInterrupted>() || is<Network>() || is<Timeout>()) return true;
  if (const Http* h = get_if<Http>()) {
    return h->error.kind == HttpError::Kind::Timeout || h->error.kind == HttpError::Kind::Connect;
  }
  if (const RepositoryError* r = get_if<RepositoryError>()) return r->transient.has_value();
  return false;
}

// Narrower than is_retryable, which accepts any Network error. no_answer holds a single value, so
// this and is_stopped_read are never both true for one error.
bool VantorelError::is_hub_unreachable() const {
  const Network* n = get_if<Network>();
  return n != nullptr && n->no_answer == NoAnswer::kUnreachable;
}

bool VantorelError::is_stopped_read() const {
  const Network* n = get_if<Network>();
  return n != nullptr && n->no_answer == NoAnswer::kStopped;
}

namespace {

// Whether a system error (of the system or the generic category: another
// category's numbers mean other things) is one of `values`.
bool is_errno(const std::error_code& code, std::initializer_list<int> values) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return false;
  }
  // A default error_code has value 0 in the system category, so it passes the check above but
  // matches none of the listed numbers. An error without a cause therefore answers false.
  return std::find(values.begin(), values.end(), code.value()) != values.end();
}

// The system error a file-system, repository or I/O failure carries; none
// for any other.
std::error_code system_cause(const VantorelError& error) {
  using E = VantorelError;
  if (const E::FileSystem* f = error.get_if<E::FileSystem>()) return f->cause;
  if (const E::RepositoryError* r = error.get_if<E::RepositoryError>()) return r->cause;
  if (const E::Io* io = error.get_if<E::Io>()) return io->error.code;
  // An empty code stands for no system cause; callers need no separate test, since is_errno finds
  // no match for it.
  return {};
}

}  // namespace

// EDQUOT is a used-up disk quota: the volume may have room left, but not for this user.
bool is_full_disk(const std::error_code& code) { return is_errno(code, {ENOSPC, EDQUOT}); }

// Includes is_full_disk, so whatever counts as out of space also counts as a refused write.
bool is_refused_write(const std::error_code& code) {
  return is_full_disk(code) || is_errno(code, {EROFS, EACCES, EPERM});
}

// EROFS is left out because a read-only file system can still be read. EACCES and EPERM satisfy
// the write test too: the number does not tell which operation failed, so the caller has to know
// whether it was reading or writing.
bool is_refused_read(const std::error_code& code) { return is_errno(code, {EACCES, EPERM}); }

// InsufficientDiskSpace is tested by type because system_cause yields no code for it. A FileSystem
// error caused by ENOSPC gets here by the other route: it is out of space and write-refused, but
// not read-refused.
bool VantorelError::is_out_of_space() const {
  return is<InsufficientDiskSpace>() || is_full_disk(system_cause(*this));
}

bool VantorelError::is_write_refused() const {
  return is<InsufficientDiskSpace>() || is_refused_write(system_cause(*this));
}

bool VantorelError::is_read_refused() const { return is_refused_read(system_cause(*this)); }

}  // namespace cartridge
