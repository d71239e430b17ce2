// Recognition routes: upload, base64, raw body, URL and batch, with and without vehicle attributes.
#include <pybind11/pybind11.h>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"
#include "common/py_values.hpp"
#include "server/api/handlers.hpp"
#include "server/api/loop.hpp"
#include "server/api/recognition_steps.hpp"
#include "server/api/request_json.hpp"
#include "server/api/url_fetch.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api::handlers {
namespace {

// Plates alone, or with the vehicle attributes.
struct Mode {
  // Handed on unchanged to the recognition call: 0 for plates alone, 1 to add the vehicle
  // attributes.
  int use_mmc;
  const char* prefix;  // of the log line of a failure, before the input kind
};

constexpr Mode kPlates{0, "ANPR"};
constexpr Mode kVehicle{1, "ANPR+MMC"};

// Counted in base64 characters, not image bytes: 262144 characters decode to about 192 KiB.
constexpr size_t kDecodeOnLoopBytes = 256 * 1024;

// Null keeps "no region sent" apart from a region sent as empty text.
Json text_or_null(const std::string* text) { return text ? Json(*text) : Json(nullptr); }

// Runs one recognition of `image` and answers its reply; a failure leaves by
// recognition_failure. `read` fills the image and region (step 2 of the common steps).
template <class Read>
Task<Reply> recognise(Call& call, const Mode& mode, const std::string& prefix, Read read) {
  // The handler below only stores the exception here. The failure reply is then built after the
  // handler has ended and the locals of the try block, the GIL holder among them, are gone.
  std::exception_ptr failure;
  try {
    const std::string client = client_address(call.request());
    // Backing storage for `image` when the bytes have to be decoded first. It lives in this frame,
    // so the view stays valid while the recognition is awaited.
    std::string owned;
    std::string_view image;
    Json region;
    // `read` is itself a coroutine with reference captures. Its closure is a by-value parameter of
    // this coroutine and so outlives each suspension inside it.
    co_await read(owned, image, region);
    PyHeld result = co_await run_process_image(image, client, std::move(region), mode.use_mmc);
    // Taken only after the last `co_await` of the block, so the GIL is never held across a
    // suspension. Turning the Python result into JSON needs it.
    vt::GilAcquire gil;
    co_return json_reply(response_fields(result.get()));
  } catch (...) {
    // A forced unwind of the thread has to carry on and must not be turned into a reply.
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  co_return recognition_failure(failure, prefix);
}

Task<Reply> upload_route(Call& call, const Mode& mode) {
  co_return co_await recognise(call, mode, std::string(mode.prefix) + " error: ",
                               [&](std::string&, std::string_view& image, Json& region) -> Task<void> {
                                 // A view into the upload that the call holds. Nothing is copied
                                 // and the owned buffer stays empty.
                                 image = call.file("image").data;
                                 region = text_or_null(call.text("region"));
                                 // Nothing is awaited here, but this statement is what makes the
                                 // lambda a coroutine that returns a Task.
                                 co_return;
                               });
}

Task<Reply> base64_route(Call& call, const Mode& mode) {
  co_return co_await recognise(call, mode, std::string(mode.prefix) + " base64 error: ",
                               [&](std::string& owned, std::string_view& image, Json& region) -> Task<void> {
                                 const Json& data = call.record("data");
                                 // Throws when "image" is absent or not text, and `recognise`
                                 // turns that into the failure reply. The reference points into
                                 // the call's record, so the text is not copied.
                                 const std::string& text = data.at("image").get_ref<const std::string&>();
                                 // Exactly 262144 characters are still decoded on the loop. One
                                 // more sends the work off it, so a long decode does not hold up
                                 // other requests.
                                 if (text.size() <= kDecodeOnLoopBytes)
                                   owned = vt::crypto::base64_decode(text);
                                 else
                                   owned = co_await off_loop_result([&] { return vt::crypto::base64_decode(text); });
                                 // Set only once `owned` has its final content, since assigning to
                                 // the string afterwards could leave the view dangling.
                                 image = owned;
                                 region = data.value("region", Json(nullptr));
                               });
}

Task<Reply> binary_route(Call& call, const Mode& mode) {
  co_return co_await recognise(call, mode, std::string(mode.prefix) + " binary error: ",
                               [&](std::string&, std::string_view& image, Json& region) -> Task<void> {
                                 // The request body is taken as the image bytes as they are. The
                                 // region can therefore only come from a parameter of the call.
                                 image = call.request().body;
                                 region = text_or_null(call.text("region"));
                                 co_return;
                               });
}

Task<Reply> url_route(Call& call, const Mode& mode) {
  // Same failure pattern as `recognise`. Parsing the body and fetching the image are inside the
  // try block, so their errors also leave through `recognition_failure` with the URL prefix.
  std::exception_ptr failure;
  try {
    const Json body = co_await request_json(call.request());
    const Json url = body_member(body, "url");
    // Python's truth rule decides: null, "" and 0 all count as missing and give the 400. A value
    // such as 5 passes here and is refused by the type check that follows.
    if (!vt::json::py_truthy(url)) throw HttpError(400, "Missing 'url' field");
    if (!url.is_string()) vt::raise(vt::ErrorKind::Type, "'url' must be text");
    UrlFetchLimits limits;
    {
      // Scoped to reading the limits, so that the GIL is free again while the download is awaited.
      vt::GilAcquire gil;
      limits = url_fetch_limits();
    }
    std::string address = url.get<std::string>();
    // Kept in the frame because the recognition call works on this buffer until it is done.
    const std::string image = co_await fetch_url_image_on_loop(std::move(address), limits);
    const std::string client = client_address(call.request());
    PyHeld result = co_await run_process_image(image, client, body_member(body, "region"), mode.use_mmc);
    vt::GilAcquire gil;
    co_return json_reply(response_fields(result.get()));
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  co_return recognition_failure(failure, std::string(mode.prefix) + " URL error: ");
}

// The item of one image of a batch: its reply's fields behind index, file name and success, or
// the failure's text.
struct BatchItem {
  // Filled only when the recognition succeeded.
  Json fields;
  // Non-null marks the item as failed. The later loops test this pointer and not the fields.
  std::exception_ptr failure;
};

Task<Reply> batch_route(Call& call, const Mode& mode) {
  const std::string client = client_address(call.request());
  const Json region = text_or_null(call.text("region"));
  const auto& files = call.files("images");
  // Every image is handed to the pool at once, in upload order; the replies are awaited in that
  // order, so the items keep it whatever the order in which recognitions finish.
  std::vector<BatchItem> items(files.size());
  // Slot i of `items` and of `futures` belongs to file i. A submission that throws leaves its
  // future empty and its failure set.
  std::vector<PyHeld> futures(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      futures[i] = submit_process_image(files[i]->data, client, region, mode.use_mmc);
    } catch (...) {
      vt::rethrow_forced_unwind();
      // Kept for this image alone, so the remaining images are still submitted.
      items[i].failure = std::current_exception();
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // There is no future to await for an image whose submission failed.
    if (items[i].failure) continue;
    try {
      PyHeld result = co_await recognition_result(futures[i]);
      // Taken anew in each round and released at its end, before the next future is awaited.
      vt::GilAcquire gil;
      items[i].fields = response_fields(result.get());
    } catch (...) {
      vt::rethrow_forced_unwind();
      items[i].failure = std::current_exception();
    }
  }
  Json results = Json::array();
  std::int64_t plates = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = *files[i]->filename;
    Json item = Json::object();
    item["index"] = i;
    // The index counts from 0, so a third upload without a name is listed as "image_2".
    item["filename"] = name.empty() ? "image_" + std::to_string(i) : name;
    if (items[i].failure) {
      // An interrupt ends the whole batch. Any other failure is counted as a server error and
      // becomes the text of this one item.
      if (vt::is_interrupt(items[i].failure)) std::rethrow_exception(items[i].failure);
      vt::server::state().increment_error_count();
      item["success"] = false;
      item["error"] = vt::describe(items[i].failure);
    } else {
      item["success"] = true;
      for (auto& [key, value] : items[i].fields.items())
        if (key != "success") item[key] = value;
      // Only an array adds to the total. Three images with 2 plates, 0 plates and a failure give
      // total_images 3 and total_plates 2.
      const Json& found = items[i].fields["results"];
      if (found.is_array()) plates += static_cast<std::int64_t>(found.size());
    }
    results.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["total_images"] = files.size();
  reply["total_plates"] = plates;
  reply["results"] = std::move(results);
  co_return json_reply(std::move(reply));
}

}  // namespace

// The mode travels by reference through several coroutines, so it has to be an object with static
// storage, as the two constants are.
Task<Reply> anpr_file(Call& call) { co_return co_await upload_route(call, kPlates); }

Task<Reply> anpr_base64(Call& call) { co_return co_await base64_route(call, kPlates); }

Task<Reply> anpr_binary(Call& call) { co_return co_await binary_route(call, kPlates); }

Task<Reply> anpr_url(Call& call) { co_return co_await url_route(call, kPlates); }

Task<Reply> anpr_batch(Call& call) { co_return co_await batch_route(call, kPlates); }

Task<Reply> anpr_mmc_file(Call& call) { co_return co_await upload_route(call, kVehicle); }

// Same path as the plain route with `use_mmc` set to 1. A failure is logged as "ANPR+MMC base64
// error: ".
Task<Reply> anpr_mmc_base64(Call& call) { co_return co_await base64_route(call, kVehicle); }

Task<Reply> anpr_mmc_binary(Call& call) { co_return co_await binary_route(call, kVehicle); }

Task<Reply> anpr_mmc_url(Call& call) { co_return co_await url_route(call, kVehicle); }

Task<Reply> anpr_mmc_batch(Call& call) { co_return co_await batch_route(call, kVehicle); }

}  // namespace vt::api::handlers
