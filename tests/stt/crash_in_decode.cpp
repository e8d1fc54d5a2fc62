// Preloaded into tolvo-stt by the tests of a decoder that crashes: the
// speech library's audio entry points end the process with SIGSEGV as
// soon as they are given audio, as a damaged model can make the real ones
// do. Calls without audio (a load's set-up) go on to the library.

#include <dlfcn.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

extern "C" {

int ps_process_raw(void* ps, const int16_t* data, size_t samples, int noSearch, int fullUtterance) {
  if (samples > 0) ::raise(SIGSEGV);
  using Real = int (*)(void*, const int16_t*, size_t, int, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ps_process_raw"));
  return real(ps, data, samples, noSearch, fullUtterance);
}

int ps_process_cep(void* ps, void** data, int frames, int noSearch, int fullUtterance) {
  if (frames > 0) ::raise(SIGSEGV);
  using Real = int (*)(void*, void**, int, int, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ps_process_cep"));
  return real(ps, data, frames, noSearch, fullUtterance);
}

}  // extern "C"
