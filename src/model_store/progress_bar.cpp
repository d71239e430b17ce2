/*
 * Builds and prints the download line from running byte counts; each update() adds to current and
 * rewrites the line.
 */
#include "model_store/progress_bar.hpp"

#include "common/console.hpp"
#include "common/number_text.hpp"
#include "model_store/download_text.hpp"

namespace vt::model_store {
namespace {

constexpr double kMebibyte = 1048576.0;

// Integer division rounding towards negative infinity, as the percentage is defined.
std::int64_t floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  // Division truncates towards zero, so -1 / 3 gives 0 and is lowered to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<std::int64_t>(q);
}

}  // namespace

std::string ProgressBar::line() const {
  std::string text = "\r";
  text.append(desc).append(": ").append(fixed(static_cast<double>(current) / kMebibyte, 1));
  if (total > 0) {
    // The 128-bit product keeps current * 100 from overflowing. 1,572,864 of 2,097,152 bytes gives
    // 75, shown as "1.5/2.0 MB (75%)".
    const auto percent = floor_div(static_cast<__int128>(current) * 100, total);
    text.append("/").append(fixed(static_cast<double>(total) / kMebibyte, 1)).append(" MB (");
    text.append(std::to_string(percent)).append("%)");
  } else {
    text.append(" MB");
  }
  return text;
}

void ProgressBar::update(std::int64_t n) {
  current += n;
  console::write_stdout(line(), true);
}

void ProgressBar::close() { console::write_stdout("\n", true); }

}  // namespace vt::model_store
