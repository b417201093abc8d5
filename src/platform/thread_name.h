// Thread names.
//
// The OS keeps at most 15 bytes of a thread's name; the full name is kept in a
// per-thread slot for logs. Both are set by set_current_thread_name().
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Names the calling thread: the OS name is the name cut to 15 bytes (at a
// UTF-8 character boundary), the full name is returned by current_thread_name().
void set_current_thread_name(std::string_view name);

// The name the OS keeps for a thread called name: at most 15 bytes, cut before
// any UTF-8 character that would not fit whole.
std::string os_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

}  // namespace platform
