// The recognition API's own names in vantrel_anpr.vantrel_anpr_server_app: fetching an image by
// URL through the address guard, and the network seam of that fetch for tests.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/server_app_parts.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/held_py_object.hpp"
#include "common/py_args.hpp"
#include "common/py_call.hpp"
#include "server/api/recognition_steps.hpp"
#include "server/api/url_fetch.hpp"

namespace py = pybind11;
using vt::api::IpAddress;

void bind_recognition_api(py::module_& m) {
  m.def("_submit_recognition", &vt::api::submit_recognition, py::arg("image"), py::arg("client"),
        py::arg("region") = py::none(), py::arg("use_mmc") = 0,
        "process_image(image, client, region, use_mmc) handed to `executor` as a request's recognition, as "
        "the HTTP routes hand theirs: a stopping server drops it while it waits (its future fails with "
        "HTTPException 503) and waits for it once begun. The pool's future.");
  m.def(
      "_fetch_url_image",
      [](const std::string& url) {
        // Read before the GIL is given up, so the whole fetch works with one set of limits.
        const vt::api::UrlFetchLimits limits = vt::api::url_fetch_limits();
        // The fetch runs without the GIL so that other Python threads continue during network
        // waits; its lambda must therefore touch no Python object. The bytes object is built after
        // without_gil has returned.
        return py::bytes(vt::without_gil([&] { return vt::api::fetch_url_image(url, limits); }));
      },
      py::arg("url"),
      "The image at `url`, fetched as POST /api/anpr/url fetches it: HTTPException 400 for a private or "
      "internal address, OSError, TimeoutError or ValueError for a failed fetch.");
  m.def(
      "_set_url_network",
      [](py::object resolve, py::object connect) {
        // Starts with both hooks unset and replaces the network as a whole: calling with resolve
        // alone also puts connect back to the system's own.
        vt::api::UrlNetwork network;
        if (!resolve.is_none()) {
          network.resolve = [fn = vt::HeldPyObject(resolve)](const std::string& host) {
            // URL fetches run with the GIL released, so it must be taken before the Python
            // callable is touched.
            vt::GilAcquire gil;
            std::vector<IpAddress> addresses;
            // Accepts any iterable of texts; an empty one gives an empty address list.
            for (py::handle item : vt::call_python(fn.get(), host)) {
              const std::string text = vt::py_args::text(item);
              auto address = vt::api::parse_ip_literal(text);
              // One entry that isn't an IP literal fails the whole lookup with ValueError, rather
              // than being skipped: a host name in the result is not resolved again.
              if (!address) vt::raise(vt::ErrorKind::Value, "not an address: " + text);
              addresses.push_back(*address);
            }
            return addresses;
          };
        }
        if (!connect.is_none()) {
          network.connect = [fn = vt::HeldPyObject(connect)](const IpAddress& address) {
            vt::GilAcquire gil;
            // The callable gets the address as text, and its answer is passed on without being
            // parsed here.
            return vt::py_args::text(vt::call_python(fn.get(), vt::api::address_text(address)));
          };
        }
        vt::api::set_url_network(std::move(network));
      },
      py::arg("resolve") = py::none(), py::arg("connect") = py::none(),
      "Replaces how URL fetches look up host names (resolve(host) -> addresses) and where they connect "
      "for a vetted address (connect(address) -> \"host:port\"); None restores the system's own.");
}
