#pragma once
// What a pocketsphinx decoder hears in samples of one utterance, decoded
// whole as one stream; failures of the steps are test failures.

#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::test {

inline std::string heard(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  EXPECT_GE(ps_start_stream(ps), 0);
  EXPECT_GE(ps_start_utt(ps), 0);
  EXPECT_GE(ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE), 0);
  EXPECT_GE(ps_end_utt(ps), 0);
  const char* hypothesis = ps_get_hyp(ps, nullptr);
  return hypothesis != nullptr ? hypothesis : "";
}

}  // namespace tolvo::test
