// The words of a vocabulary and espeak-ng's phonemes in the model's phones.

#include "helper/speech/linux_vocabulary.h"

#include <gtest/gtest.h>

namespace tolvo::helper {
namespace {

TEST(SpeechVocabulary, WordsAreLowerCaseWithoutTheirPunctuationAndEachOnce) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, V>> table = {
      {{"Tolvo"}, {"tolvo"}},
      {{"Mr. Dashwood", "push to talk", "Dashwood's"}, {"mr", "dashwood", "push", "to", "talk", "dashwood's"}},
      {{"\"Grafana,\"", "(K8s)"}, {"grafana", "k8s"}},
      {{"...", " \t "}, {}},
      // Markup of the model files loses its marks; marks inside a word
      // leave it out.
      {{"<s> \\end\\ [noise] a<b well-known"}, {"s", "end", "noise", "well-known"}},
      // Letters beyond ASCII are kept as they are.
      {{"Ère café"}, {"\xC3\x88re", "caf\xC3\xA9"}},
  };
  for (const auto& [entries, words] : table) EXPECT_EQ(vocabularyWords(entries), words);
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
  const auto kept = vocabularyWords(many);
  ASSERT_EQ(kept.size(), kMaxVocabularyWords);
  EXPECT_EQ(kept.back(), "w99");
}

TEST(SpeechVocabulary, EspeakPhonemesBecomeArpabet) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"t_'0_l_v_oU", "T AA L V OW"},
      {"k_j_'u:_b_3_n_,i:_t_s", "K Y UW B ER N IY T S"},
      {"d_'a_S_b_o@_d", "D AE SH B AO R D"},
      {"tS_'eI_n_dZ", "CH EY N JH"},
      // Two words, and stress marks alone.
      {"h_@_l_'oU w_'3:_l_d", "HH AH L OW W ER L D"},
      {"'_,", std::nullopt},
      // A phoneme without a counterpart: no pronunciation rather than a
      // wrong one.
      {"b_Q_t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [espeak, arpabet] : table) EXPECT_EQ(arpabetOf(espeak), arpabet) << espeak;
}

}  // namespace
}  // namespace tolvo::helper
