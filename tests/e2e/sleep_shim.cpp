// Preloaded into the executable (LD_PRELOAD) by the browser suites, it makes the process see a
// suspend of the machine as the kernel shows one: CLOCK_BOOTTIME and the wall clock move on by
// the milliseconds written in the file $KV_SLEEP_SHIM_FILE (read at every reading of those
// clocks; missing or not a whole number: 0), and CLOCK_MONOTONIC stays as it was. Calls only the
// C library.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

const char* offset_file = nullptr;

__attribute__((constructor)) void read_setting() { offset_file = std::getenv("KV_SLEEP_SHIM_FILE"); }

std::int64_t slept_ns() {
  if (offset_file == nullptr) return 0;
  const int fd = ::open(offset_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[24];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::int64_t ms = 0;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || ms > 1'000'000'000'000) return 0;
    ms = ms * 10 + (text[i] - '0');
  }
  return ms * 1'000'000;
}

bool moved_by_sleep(clockid_t id) {
  return id == CLOCK_BOOTTIME || id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  if (::syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (!moved_by_sleep(id)) return 0;
  const std::int64_t ns = std::int64_t{ts->tv_sec} * 1'000'000'000 + ts->tv_nsec + slept_ns();
  ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return 0;
}

extern "C" int gettimeofday(timeval* tv, void* tz) noexcept {
  if (::syscall(SYS_gettimeofday, tv, tz) != 0) return -1;
  if (tv == nullptr) return 0;
  const std::int64_t us = std::int64_t{tv->tv_sec} * 1'000'000 + tv->tv_usec + slept_ns() / 1'000;
  tv->tv_sec = static_cast<time_t>(us / 1'000'000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}
