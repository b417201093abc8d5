#include "trevik/cancel_reason.h"

#include "trevik/blank.h"
#include "trevik/frame.h"

namespace trevik {

namespace {

// A text that is empty or only white space says nothing: no ERR could carry it
// on, so it reads as absent and the request ends with the default code and text.
std::optional<std::string> nonblank_text(const Frame& frame, const char* key) {
  const CborValue* v = frame.meta_value(key);
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->as_text();
  if (s == nullptr || is_blank(*s)) return std::nullopt;
  return *s;
}

}  // namespace

std::optional<CancelReason> CancelReason::of_frame(const Frame& frame) {
  if (frame.frame_type != FrameType::Cancel) return std::nullopt;
  CancelReason r;
  r.code = nonblank_text(frame, "code");
  r.message = nonblank_text(frame, "message");
  if (std::optional<std::string> word = nonblank_text(frame, "attribution_class")) {
    r.attribution_class = AttributionClass::from_wire(*word);
  }
  r.cancel_flag = frame.cancel_flag.value_or(false);
  return r;
}

std::string CancelReason::terminal_message() const {
  if (!code) return message ? "Request cancelled: " + *message : "Request cancelled";
  if (*code == "CANCELLED") return message ? *message : "Request cancelled (" + *code + ")";
  if (*code == "ABORTED") {
    return message ? "Request aborted by the host: " + *message : "Request aborted by the host";
  }
  if (*code == "ABORTED_COLLATERAL") {
    static constexpr char kCollateral[] =
        "Request aborted as collateral of a failure elsewhere in the run";
    return message ? std::string(kCollateral) + ": " + *message : std::string(kCollateral);
  }
  return message ? *code + ": " + *message : "Request cancelled (" + *code + ")";
}

}  // namespace trevik
