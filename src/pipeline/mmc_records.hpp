#pragma once
// Key names of the records that cross the vehicle-attribute client's `enrich(image, plates)`:
// the plate queries going in (MmcPlateQuery), the per-plate attribute records and the
// top-level keys of the reply (MmcEnrichReply) coming out.
#include <array>

namespace vt::mmc {

// MmcPlateQuery: plate text ("" when none) and the box as fractions of the image size.
inline constexpr const char* kQueryOcr = "ocr";
inline constexpr const char* kQueryLtrb = "ltrb";
// Decimals kept of each fractional box coordinate.
inline constexpr int kQueryBoxDecimals = 4;

// MmcEnrichReply: the per-plate records, element i answering query i.
inline constexpr const char* kReplyResults = "results";

// MmcAttributes: the seven vehicle fields; each gives the keys "mmc_<field>" and
// "mmc_<field>_conf" (a fraction from 0 to 1), in this order.
inline constexpr std::array<const char*, 7> kFields{"make", "model", "color", "type", "plate",
                                                    "plate_nation", "vehicle_side"};
inline constexpr const char* kPlate = "mmc_plate";
inline constexpr const char* kPlateConf = "mmc_plate_conf";

// Top-level reply keys that a recognition output takes over, in the order it lists them.
inline constexpr std::array<const char*, 5> kCopiedReplyKeys{
    "mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today", "mmc_request_id"};

// The output key that carries the text of a failed vehicle-attribute step.
inline constexpr const char* kError = "mmc_error";

}  // namespace vt::mmc
