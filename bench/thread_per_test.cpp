// The floor of running N tests on threads: create and join one std::thread per (empty) test,
// one at a time. Prints the total and per-thread time. Arguments: N (default 10000), then
// optionally --report: each thread also gives itself the test's name, and the main thread writes
// a one-thread report to standard output, "test NAME ... " before the thread and "ok" and a line
// break after it, each piece written and flushed on its own, as the runner's report must be:
// the floor of the work the runner cannot leave out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

void name_this_thread(const std::string& name) {
#if defined(_WIN32)
  // Looked up as the runner looks it up: older systems do not have it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  const std::wstring wide(name.begin(), name.end());  // the names here are ASCII
  if (set_description != nullptr) set_description(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const bool report = argc > 2 && std::strcmp(argv[2], "--report") == 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (report) {
      const std::string name = "trivial_" + std::to_string(100000 + i).substr(1);
      put("test " + name + " ... ");
      std::thread thread([&name] { name_this_thread(name); });
      thread.join();
      put("ok");
      put("\n");
    } else {
      std::thread thread([] {});
      thread.join();
    }
  }
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld threads created and joined in %.1f ms (%.1f us each)\n", count, elapsed,
              elapsed * 1000.0 / static_cast<double>(count));
  return 0;
}
