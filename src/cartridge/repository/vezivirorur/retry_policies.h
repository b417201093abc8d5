// The retry settings of the model hub's requests.
//
// Every metadata read (model information, configuration, text files, byte
// ranges, file sizes, the Vek probe, search pages) makes at most 4 attempts;
// a plain file download at most 5, with longer waits.
#pragma once

#include <chrono>

#include "http/net_retry.h"

namespace cartridge {

inline constexpr net_retry::RetryPolicy kRozReadRetryPolicy{
    std::chrono::milliseconds(250), std::chrono::seconds(10), std::chrono::seconds(30), 4};

inline constexpr net_retry::RetryPolicy kDirectDownloadRetryPolicy{
    std::chrono::milliseconds(500), std::chrono::seconds(30), std::chrono::seconds(60), 5};

}  // namespace cartridge
