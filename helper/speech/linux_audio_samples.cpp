#include "helper/speech/linux_audio_samples.h"

#include "speech/audio_file.h"

namespace tolvo::helper {

speech::Result<std::vector<int16_t>> fileSamples(const std::string& path) {
  auto file = speech::openSndfile(path);
  if (!file) return file.error();
  return speech::readSamples(*file.value());
}

}  // namespace tolvo::helper
