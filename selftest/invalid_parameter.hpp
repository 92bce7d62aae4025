// For tests and their programs that write to a C-runtime descriptor they closed on purpose.
// Microsoft's C runtimes check such an argument and call their invalid-parameter handler, whose
// default ends the process at once (the Universal CRT of MSVC and MSYS2's UCRT64 does so; so may
// msvcrt, mingw-w64's default, where Wine's just fails the call). While an
// InvalidParameterReturns lives, the handler returns instead, and the call fails with errno set
// (EBADF), as it fails on every other C runtime. The Universal CRT keeps a handler per thread,
// and only the calling thread's is set; msvcrt has one for the process. Nothing changes on POSIX.
#pragma once

#ifdef _WIN32
#include <stdlib.h>

#include <cstdint>
#endif

namespace selftest {

#ifdef _WIN32
// Returns, so that the call that met the bad argument fails as the runtime documents.
inline void invalid_parameter_returns(const wchar_t* /*expression*/, const wchar_t* /*function*/,
                                      const wchar_t* /*file*/, unsigned /*line*/,
                                      std::uintptr_t /*reserved*/) {}

// The handler now in force for the calling thread.
inline _invalid_parameter_handler invalid_parameter_handler() {
#if defined(_MSC_VER) || defined(_UCRT)
  return _get_thread_local_invalid_parameter_handler();
#else
  return _get_invalid_parameter_handler();
#endif
}

class InvalidParameterReturns {
 public:
  InvalidParameterReturns() : previous_(install(invalid_parameter_returns)) {}
  ~InvalidParameterReturns() { (void)install(previous_); }
  InvalidParameterReturns(const InvalidParameterReturns&) = delete;
  InvalidParameterReturns& operator=(const InvalidParameterReturns&) = delete;

 private:
  static _invalid_parameter_handler install(_invalid_parameter_handler handler) {
#if defined(_MSC_VER) || defined(_UCRT)
    return _set_thread_local_invalid_parameter_handler(handler);
#else
    return _set_invalid_parameter_handler(handler);
#endif
  }
  _invalid_parameter_handler previous_;
};
#else
class InvalidParameterReturns {
 public:
  // Not trivial, so that a scope of one is no unused variable.
  ~InvalidParameterReturns() {}
};
#endif

}  // namespace selftest
