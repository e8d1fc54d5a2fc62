#pragma once
// Reading a model folder's small files (the JSON configurations, the
// vocabulary and merges) into values, with errors that name the file.

#include "speech/result.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tolvo::speech::whisper {

// The bytes of folder/name. Fails naming the file when it cannot be read.
Result<std::string> readModelFile(const std::string& folder, const std::string& name);

// `text` parsed as JSON; `name` names the source in the error.
Result<nlohmann::json> parseModelJson(const std::string& text, const std::string& name);

}  // namespace tolvo::speech::whisper
