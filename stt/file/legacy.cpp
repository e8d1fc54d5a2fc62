#include "stt/file/legacy.h"

#include "stt/frame/output.h"

namespace tolvo::stt {

void legacyTranscribe(const Config&, const std::string&, Platform&) {
  Out::fail(3, "SFSpeechRecognizer unavailable");
}

}  // namespace tolvo::stt
