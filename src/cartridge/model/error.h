// VantorelError: the one error type of the model code.
//
// Each variant carries its payload and has a fixed display text. Lower-level
// failures (I/O, the HTTP client, JSON, model-spec parsing, the host's network
// policy) are wrapped whole, so their own text and classification stay
// available. Values own everything they hold and may move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "cartridge/model/model_spec.h"

namespace cartridge {

// An operating-system I/O failure: the error code and its text.
struct IoError {
  std::error_code code;
  std::string text;  // what to_string() shows

  static IoError from_errno(int err);
  explicit IoError(std::error_code c) : code(c), text(c.message()) {}
  IoError(std::error_code c, std::string t) : code(c), text(std::move(t)) {}
  const std::string& to_string() const { return text; }
};

// A failure of the HTTP client. The kind decides whether it is worth retrying:
// only a request that timed out or could not connect is.
struct HttpError {
  enum class Kind { Timeout, Connect, Other };
  Kind kind = Kind::Other;
  std::string text;
  const std::string& to_string() const { return text; }
};

// A failure of the JSON reader or writer, with its own text.
struct JsonError {
  std::string text;
  const std::string& to_string() const { return text; }
};

// The host's network policy refused a reach. text is the refusal's own display
// text; policy_given tells a refusal under a policy from one made because no
// policy has been given yet (the cap boundary reports them with different codes).
struct PolicyRefusal {
  bool policy_given = false;
  std::string text;
  const std::string& to_string() const { return text; }
};

// What a transfer met that may pass by the next try: a failing answer of the
// service that is worth asking again (a 5xx or a 429, `http_status`), the
// service out of reach, or a time-out. A failure whose kind alone does not
// say so (a repository error with the storage client's text) carries it
// beside its text.
struct TransferFault {
  enum class Kind { kStatus, kUnreachable, kTimeout };
  Kind kind = Kind::kStatus;
  std::optional<int> http_status;  // kStatus: the status the service answered

  bool operator==(const TransferFault&) const = default;
};

class VantorelError {
 public:
  // How a hub read ended that got no answer at all from the hub.
  enum class NoAnswer {
    kNotSo,        // the hub answered, or the failure is of another kind
    kUnreachable,  // its connection was refused, timed out or closed before any
                   // answer, on every attempt of the read
    kStopped,      // the read was stopped by its caller before an answer came
  };

  struct ModelNotFound {
    std::string model;
  };
  struct ModelNotAvailable {
    std::string model;
  };
  struct DownloadFailed {
    std::string model;
    std::string reason;
  };
  struct DownloadInterrupted {
    std::string model;
  };
  struct FileSystem {
    std::string message;
    // The system error behind it, when one is known: whether a full disk
    // caused the failure is read from it, never from the text.
    std::error_code cause = {};
  };
  struct InsufficientDiskSpace {
    std::string path;
    uint64_t needed;
    uint64_t available;
  };
  struct Network {
    std::string message;
    // How a hub read that got no answer ended, when this failure is one.
    NoAnswer no_answer = NoAnswer::kNotSo;
  };
  struct PolicyRefused {
    PolicyRefusal refusal;
  };
  struct Configuration {
    std::string message;
  };
  struct ChecksumMismatch {
    std::string file;
    std::string expected;
    std::string actual;
  };
  struct RepositoryError {
    std::string message;
    // The system error behind it, when one is known (a transfer that found
    // the disk full names it at the end of its text): as for FileSystem.
    std::error_code cause = {};
    // What the transfer behind it met, when that may pass (see
    // TransferFault): such a failure is transient, as a network error is.
    std::optional<TransferFault> transient = {};
  };
  struct AuthenticationRequired {
    std::string model;
    std::string detail;
  };
  struct NotFoundOrGated {
    std::string model;
  };
  struct AccessForbidden {
    std::string model;
    std::string detail;
  };
  struct Serialization {
    std::string message;
  };
  struct InvalidModelName {
    std::string name;
    std::string reason;
  };
  struct Timeout {
    uint64_t seconds;
  };
  struct Io {
    IoError error;
  };
  struct Http {
    HttpError error;
  };
  struct Json {
    JsonError error;
  };
  struct RepositoryNotFound {
    std::string prefix;
  };
  struct InvalidSpec {
    ModelSpecError error;
  };

  // In declared order.
  using Variant =
      std::variant<ModelNotFound, ModelNotAvailable, DownloadFailed, DownloadInterrupted,
                   FileSystem, InsufficientDiskSpace, Network, PolicyRefused, Configuration,
                   ChecksumMismatch, RepositoryError, AuthenticationRequired, NotFoundOrGated,
                   AccessForbidden, Serialization, InvalidModelName, Timeout, Io, Http, Json,
                   RepositoryNotFound, InvalidSpec>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> VantorelError(V&& v) : v_(std::forward<V>(v)) {}

  // Wrapping constructors: the wrapped value is kept whole.
  VantorelError(IoError e) : v_(Io{std::move(e)}) {}
  VantorelError(HttpError e) : v_(Http{std::move(e)}) {}
  VantorelError(JsonError e) : v_(Json{std::move(e)}) {}
  VantorelError(ModelSpecError e) : v_(InvalidSpec{std::move(e)}) {}
  VantorelError(PolicyRefusal e) : v_(PolicyRefused{std::move(e)}) {}

  // The display text.
  std::string to_string() const;

  // Whether the failure is transient: an interrupted download, a network error,
  // a timeout, an HTTP error that is a timeout or a connect failure, or a
  // repository error whose transfer met what may pass (a 5xx or a 429 past
  // the retries, the service out of reach, a time-out: its TransferFault).
  bool is_retryable() const;

  // Whether a hub read failed because the hub could not be reached (a
  // network error of NoAnswer::kUnreachable): the next read is not likely to
  // fare better.
  bool is_hub_unreachable() const;
  // Whether a hub read was stopped by its caller (NoAnswer::kStopped).
  bool is_stopped_read() const;

  // Whether the failure is for lack of room: the free-space check refused
  // the download, or a write found the disk or the user's quota full
  // (ENOSPC, EDQUOT), as the cause a file-system, I/O or repository error
  // carries says.
  bool is_out_of_space() const;

  // Whether the cache would not take a write: it is full (is_out_of_space),
  // mounted read-only (EROFS), or not the user's to write (EACCES, EPERM).
  // Told by the system error a file-system, repository or I/O failure
  // carries, never by its text. Such a failure says nothing about what the
  // cache holds.
  bool is_write_refused() const;

  // Whether the system would not let this user read what the failure is
  // about (EACCES, EPERM): another user's file or folder, kept from this
  // user by its modes. Told by the system error a file-system, repository or
  // I/O failure carries, never by its text. Such a failure, like a refused
  // write, says nothing about what the cache holds: nothing is damaged, and
  // nothing is removed for it.
  bool is_read_refused() const;

  // Whether a download that failed so keeps what it has fetched, for the
  // next one to resume from: a transient failure, or a cache that would not
  // take a write (full, read-only, another user's), which room or rights
  // mend.
  bool keeps_fetched_files() const { return is_retryable() || is_write_refused(); }

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }
  // Position of the variant in declared order.
  size_t index() const { return v_.index(); }

 private:
  Variant v_;
};

// Shorthands for the classes most errors are raised in.
// Whether a system error is the disk or the user's quota being full (ENOSPC,
// EDQUOT).
bool is_full_disk(const std::error_code& code);
// Whether a system error is a write the file system refused: is_full_disk,
// a read-only file system (EROFS), or no permission (EACCES, EPERM).
bool is_refused_write(const std::error_code& code);

// Whether a system error is a read the file system refused: no permission
// (EACCES, EPERM).
bool is_refused_read(const std::error_code& code);

inline VantorelError fs_error(std::string message) {
  return VantorelError(VantorelError::FileSystem{std::move(message)});
}
inline VantorelError fs_error(std::string message, std::error_code cause) {
  return VantorelError(VantorelError::FileSystem{std::move(message), cause});
}
inline VantorelError network_error(std::string message) {
  return VantorelError(VantorelError::Network{std::move(message)});
}
inline VantorelError network_error(std::string message, VantorelError::NoAnswer no_answer) {
  return VantorelError(VantorelError::Network{std::move(message), no_answer});
}
inline VantorelError repository_error(std::string message) {
  return VantorelError(VantorelError::RepositoryError{std::move(message)});
}
inline VantorelError repository_error(std::string message, std::error_code cause) {
  return VantorelError(VantorelError::RepositoryError{std::move(message), cause});
}
inline VantorelError repository_error(std::string message, std::error_code cause,
                                      std::optional<TransferFault> transient) {
  return VantorelError(VantorelError::RepositoryError{std::move(message), cause, transient});
}

}  // namespace cartridge
