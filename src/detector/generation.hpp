#pragma once
// What tells the v14 and v16 single-pass detectors apart: names, texts and the few rules in
// which the two generations differ. Everything else is shared code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::detector {

using OptText = std::optional<std::string>;

struct Generation {
  std::string module;            // import path of the extension module
  std::string class_prefix;      // "vt_anpr_detector_v14": factory name and class-name stem
  std::string name_prefix;       // "v14_", dropped from model names
  std::string tag;               // console tag
  std::string banner;            // first verbose line of the factory
  std::string load_failure;      // runtime error text of every load failure
  std::string store_operation;   // model store operation that fetches the model file
  std::vector<std::string> model_names;  // accepted names without the prefix
  bool has_size = false;         // names carry a size word
  bool lift_scores = false;      // score + 0.1, capped at 1
  bool mean_std = false;         // ImageNet mean/std after scaling to 0..1
  bool fp16_plain_session = false;  // fp16 sessions run with every graph optimisation off
  bool auto_fp16_on_cuda = false;   // constructor precision "auto" gives fp16 on "cuda"
  bool has_480p = false;         // "480p" gives a 480-pixel input

  // Input edge length for a resolution word.
  int input_size(const OptText& resolution) const;
  // Constructor precision rule for the resolved back end.
  OptText resolve_precision(const OptText& precision, const std::string& backend) const;
  // File stem asked of the model store; none among the parts concatenates as in the host
  // (a type error).
  std::string file_stem(const OptText& size, const OptText& resolution, const std::string& backend,
                        const OptText& precision) const;
  // Splits a model name into its parts (size, resolution, precision for v14; resolution,
  // precision for v16), dropping a first part equal to the prefix word; nothing when the count
  // of parts is wrong.
  std::optional<std::vector<std::string>> parse_model_name(const std::string& name) const;
  // True when the name, with one leading prefix dropped, is one of model_names (the factory's
  // test of a name; every name it accepts also splits into its parts).
  bool accepts(const std::string& name) const;
  // The word that names the generation: "v14", "v16" (the name prefix without its "_").
  std::string_view code() const;
};

const Generation& v14_generation();
const Generation& v16_generation();

// Every generation, oldest first.
const std::vector<const Generation*>& generations();

// The generation that `code` names exactly (case-sensitive), as the server's configuration names
// it; none for any other word.
const Generation* generation_by_code(std::string_view code);

}  // namespace vt::detector
