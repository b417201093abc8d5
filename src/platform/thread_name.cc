/*
 * Stores the calling thread's full name in a thread-local slot and hands the OS a shortened one.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {
namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) {
  // With its terminator this fills the 16 bytes pthread_setname_np accepts; it refuses longer
  // names.
  size_t cut = name.size() < 15 ? name.size() : 15;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace platform
