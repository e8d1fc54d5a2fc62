#include "stt/live/stdin_mode.h"

#include "stt/frame/output.h"

namespace tolvo::stt {

void modernStdin(const Config&, Platform&) {
  Out::fail(7, "stream failed: live transcription is not built yet");
}

}  // namespace tolvo::stt
