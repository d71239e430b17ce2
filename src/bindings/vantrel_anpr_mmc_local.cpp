// vantrel_anpr.vantrel_anpr_mmc_local: the on-device vehicle-attribute client and the
// provisioning of its model files and llama-server program.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/errors.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "common/py_image.hpp"
#include "common/py_json.hpp"
#include "vehicle/exit_close.hpp"
#include "vehicle/local_client.hpp"
#include "vehicle/local_crop.hpp"
#include "vehicle/local_reply.hpp"
#include "vehicle/model_files.hpp"
#include "vehicle/py_image_input.hpp"
#include "vehicle/server_install.hpp"
#include "vehicle/server_lookup.hpp"

namespace py = pybind11;
namespace vv = vt::vehicle;
using vv::LocalClient;

namespace {

// This has to match the name the module is imported under, because settings() finds the module's
// attributes through it.
const char* kModule = "vantrel_anpr.vantrel_anpr_mmc_local";

using vt::py_args::fspath;
using vt::py_args::optional_fspath;
using vt::py_args::optional_text;
using vt::py_args::text;
using vt::py_args::truth;

// The module settings as they stand now (tests and callers may replace them).
vv::LocalSettings settings() {
  // During a call the module is already loaded, so the import is a lookup and does not run the
  // set-up again.
  py::module_ m = py::module_::import(kModule);
  vv::LocalSettings s;
  // Each table entry pairs an attribute name with a pointer to the matching LocalSettings member.
  // The same table publishes the attributes at load, so one new entry covers both directions.
  for (const auto& attribute : vv::kLocalSettingAttributes) s.*attribute.member = text(m.attr(attribute.name));
  return s;
}

// Follows Python's int(): 3.9 gives 3 and "7" gives 7, while None raises TypeError. A value
// outside the range of long fails in the cast.
long int_arg(const py::object& value) { return py::int_(value).cast<long>(); }

// Converts the constructor's arguments one by one into LocalOptions. The first that cannot be
// converted raises, and no client has been created by then.
std::unique_ptr<LocalClient> make_client(py::object model_path, py::object mmproj_path, py::object server_url,
                                         py::object server_bin, py::object n_gpu_layers, py::object ctx,
                                         py::object host, py::object port, py::object startup_timeout,
                                         py::object mmc_expand, py::object target_long, py::object max_new_tokens,
                                         py::object jpeg_quality, py::object sha256_llm, py::object sha256_mmproj,
                                         py::object hf_endpoint, py::object allow_download) {
  vv::LocalOptions o;
  o.model_path = optional_fspath(model_path);
  o.mmproj_path = optional_fspath(mmproj_path);
  o.server_url = optional_text(server_url);
  o.server_bin = optional_fspath(server_bin);
  o.n_gpu_layers = int_arg(n_gpu_layers);
  o.ctx = int_arg(ctx);
  o.host = text(host);
  // None leaves the field as LocalOptions initialises it, which keeps "no port given" apart from
  // any number.
  if (!port.is_none()) o.port = int_arg(port);
  // As with Python's float(), whole numbers and numeric text are accepted, so 180 and "180" both
  // give 180.0.
  o.startup_timeout = py::float_(startup_timeout).cast<double>();
  o.mmc_expand = py::float_(mmc_expand).cast<double>();
  o.target_long = int_arg(target_long);
  o.max_new_tokens = int_arg(max_new_tokens);
  o.jpeg_quality = int_arg(jpeg_quality);
  o.sha256_llm = optional_text(sha256_llm);
  o.sha256_mmproj = optional_text(sha256_mmproj);
  o.hf_endpoint = optional_text(hf_endpoint);
  o.allow_download = truth(allow_download);
  // The client gets the module settings as they stand at this moment, next to its own options.
  return std::make_unique<LocalClient>(o, settings());
}

// Returns one entry for each query, in the same order, so an index means the same plate in both
// lists. For [{"ltrb": [10, 20, 110, 50]}, {"ltrb": None}] the result is the box 10, 20, 110, 50
// followed by an empty entry.
std::vector<std::optional<std::vector<double>>> plate_boxes(const py::object& queries) {
  std::vector<std::optional<std::vector<double>>> boxes;
  for (py::handle query : queries) {
    // get() returns None for a missing key, so a query without a box is treated like one whose box
    // is None.
    py::object ltrb = query.attr("get")("ltrb");
    // The None test has to come first, since len(None) raises. The empty entry keeps later plates
    // at their own index.
    if (ltrb.is_none() || py::len(ltrb) == 0) {
      boxes.emplace_back(std::nullopt);
      continue;
    }
    std::vector<double> box;
    // The float conversion needs an owning object, so the borrowed loop handle is given a
    // reference of its own first. Integers and numeric text are accepted as coordinates.
    for (py::handle v : ltrb) box.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
    boxes.emplace_back(std::move(box));
  }
  return boxes;
}

}  // namespace

// Sets up the module in order: settings from the environment as attributes, the functions that
// provide model files and the server program, the crop and reply helpers, and last the client
// class with its wrapped constructor. Most provisioning functions call settings() anew, so they
// follow attribute changes made after the import.
PYBIND11_MODULE(vantrel_anpr_mmc_local, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  py::module_::import("numpy");  // loading the module requires the array library

  // The environment is read here, at load, and turned into attributes. From then on settings()
  // reads the attributes, so a later change to the environment is not noticed.
  const auto s = vv::local_settings_from_env();
  for (const auto& attribute : vv::kLocalSettingAttributes) m.attr(attribute.name) = s.*attribute.member;
  m.attr("_LLM_FILE") = vv::kLlmFile;
  m.attr("_MMPROJ_FILE") = vv::kMmprojFile;
  // The tuple gets its full size first and is filled by index; Python code cannot change it
  // afterwards.
  py::tuple fields(vv::kFields.size());
  for (size_t i = 0; i < vv::kFields.size(); ++i) fields[i] = py::str(vv::kFields[i]);
  m.attr("_FIELDS") = fields;

  // Provisioning.
  m.def(
      "ensure_models",
      [](py::object hf_endpoint, py::object allow_download) {
        // Settings are read on each call, and the two arguments are converted before any model
        // work begins.
        return vt::json::to_python(
            vv::ensure_models(settings(), optional_text(hf_endpoint), truth(allow_download)));
      },
      py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true);
  // One lambda serves two names: the public one may be called without a path, the underscored one
  // needs the argument, which may still be None.
  auto find = [](py::object override_path) { return vv::find_server_bin(settings(), optional_fspath(override_path)); };
  m.def("find_server_bin", find, py::arg("override") = py::none());
  m.def("_find_server_bin", find, py::arg("override"));
  m.def("_os_arch", [] { return py::make_tuple(vv::os_arch().first, vv::os_arch().second); });
  m.def("_gpu_present", &vv::gpu_present);
  m.def(
      "_llama_asset",
      [](const std::string& tag, const std::string& s, const std::string& arch, const std::string& variant) {
        auto [asset, note] = vv::llama_asset(tag, s, arch, variant);
        return py::make_tuple(asset, note);
      },
      py::arg("tag"), py::arg("s"), py::arg("arch"), py::arg("variant"));
  m.def("_resolve_latest_llama_tag", [] { return vv::resolve_latest_tag(settings()); });
  m.def(
      "download_server_bin",
      [](const std::string& variant, py::object tag, py::object force) {
        // The variant arrives as a C++ string, so pybind11 itself refuses None with a TypeError.
        // The tag may be None, and force is judged by Python truth.
        return vt::json::to_python(
            vv::download_server_bin(settings(), variant, optional_text(tag), truth(force)));
      },
      py::arg("variant") = "auto", py::arg("tag") = py::none(), py::arg("force") = false);
  // The path is converted inside server_bin_runs, through the callable, so an error from the
  // conversion arises there and not before the call. The callable refers to the argument and must
  // not be kept beyond it.
  m.def(
      "_server_bin_runs", [](py::object bin) { return vv::server_bin_runs([&] { return fspath(bin); }); },
      py::arg("bin"));
  m.def(
      "_download_extract", [](py::object url, py::object dest_dir) { vv::download_extract(text(url), fspath(dest_dir)); },
      py::arg("url"), py::arg("dest_dir"));
  m.def(
      "_find_in_tree",
      [](py::object root, py::object name) { return vv::find_in_tree(fspath(root), text(name)); },
      py::arg("root"), py::arg("name"));
  m.def("_rm_path", [](py::object p) { return vv::rm_path(fspath(p)); }, py::arg("p"));
  m.def("_dir_size", [](py::object p) { return vv::dir_size(fspath(p)); }, py::arg("path"));
  m.def("_removal_size", [](py::object p) { return vv::removal_size(fspath(p)); }, py::arg("path"));
  // The directory comes from the settings at the time of the call, so a changed attribute changes
  // which tree is removed. The same holds for remove_models.
  m.def("remove_server_bin", [] { return vt::json::to_python(vv::remove_tree_report(settings().bin_dir)); });
  m.def("remove_models", [] { return vt::json::to_python(vv::remove_tree_report(settings().model_dir)); });

  // Client helpers.
  m.def("_free_port", &vv::free_port);
  m.def(
      "_expand_crop",
      [](py::object picture, py::object ltrb, int expand10, int target_long) {
        // Declared before the matrix so that it is destroyed after it: it can hold the Python
        // object whose memory the matrix looks into.
        py::object keep;
        cv::Mat bgr = vv::bgr_from_picture(picture, keep);
        std::vector<double> box;
        for (py::handle v : ltrb) box.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
        // clone() makes a deep copy in one continuous block, so the returned array shares no
        // pixels with the picture and stays valid after keep is gone.
        return vt::pyimg::to_array(vv::expand_crop(bgr, box, expand10, target_long).clone());
      },
      py::arg("picture"), py::arg("ltrb"), py::arg("expand10"), py::arg("target_long"));
  m.def(
      "_extract_json",
      [](py::object text_value) {
        // None becomes an empty optional, which extract_json can tell from empty text. Another
        // object that is not text fails in the cast.
        std::optional<std::string> t;
        if (!text_value.is_none()) t = text_value.cast<std::string>();
        return vt::json::to_python(vv::extract_json(t));
      },
      py::arg("text"));
  m.def("_to_mmc", [](py::object d) { return vt::json::to_python(vv::to_mmc(vt::json::from_python(d))); }, py::arg("d"));

  // The class is kept in a variable because its __init__ is replaced further down, after the
  // binding is complete.
  auto cls = py::class_<LocalClient>(m, "vt_anpr_mmc_local");
  cls.def(py::init(&make_client), py::arg("model_path") = py::none(), py::arg("mmproj_path") = py::none(),
          py::arg("server_url") = py::none(), py::arg("server_bin") = py::none(), py::arg("n_gpu_layers") = 99,
          py::arg("ctx") = 4096, py::arg("host") = "127.0.0.1", py::arg("port") = py::none(),
          py::arg("startup_timeout") = 180.0, py::arg("mmc_expand") = 12.0, py::arg("target_long") = 1280,
          py::arg("max_new_tokens") = 160, py::arg("jpeg_quality") = 90, py::arg("sha256_llm") = py::none(),
          py::arg("sha256_mmproj") = py::none(), py::arg("hf_endpoint") = py::none(),
          py::arg("allow_download") = true)
      .def_property_readonly("_proc",
                             [](const LocalClient& c) -> py::object {
                               // Gives the process id as a number, or None if the client has no
                               // child process. The optional is tested for presence, not for its
                               // value.
                               auto pid = c.child_pid();
                               return pid ? py::object(py::int_(*pid)) : py::object(py::none());
                             })
      .def_property_readonly("_owns", &LocalClient::owns)
      .def_property_readonly("_prompt", &LocalClient::prompt)
      .def_property_readonly("_expand10", &LocalClient::expand10)
      .def_property_readonly("_target_long", &LocalClient::target_long)
      .def_property_readonly("_max_tok", &LocalClient::max_tokens)
      .def_property_readonly("_jpeg_q", &LocalClient::jpeg_quality)
      .def_property_readonly("server_url", &LocalClient::server_url)
      .def_property_readonly("port",
                             [](const LocalClient& c) -> py::object {
                               // AttributeError makes a client without a port act like an ordinary
                               // object lacking the attribute: hasattr gives False, and getattr
                               // with a default returns that default.
                               if (!c.port()) throw py::attribute_error("'vt_anpr_mmc_local' object has no attribute 'port'");
                               return py::int_(*c.port());
                             })
      .def(
          "enrich",
          [](LocalClient& c, py::object img, py::object anpr_results) {
            // The boxes are converted before the picture, so a malformed query is reported without
            // touching the image.
            auto boxes = plate_boxes(anpr_results);
            // Must outlive the matrix, which may be a view into memory owned by the Python object;
            // it therefore stays in scope until enrich has returned.
            py::object keep;
            cv::Mat bgr = vv::bgr_view(img, keep);
            return vt::json::to_python(c.enrich(bgr, boxes));
          },
          py::arg("img"), py::arg("anpr_results"))
      .def(
          "_generate",
          [](LocalClient& c, py::object image) {
            py::object keep;
            cv::Mat bgr = vv::bgr_from_picture(image, keep);
            // The content is converted to Python objects, and the seconds go beside it in a tuple
            // of two.
            auto [content, seconds] = c.generate(bgr);
            return py::make_tuple(vt::json::to_python(content), seconds);
          },
          py::arg("image"))
      .def(
          "_spawn",
          [](LocalClient& c, py::object server_bin, py::object llm, py::object mmproj, py::object ngl,
             py::object ctx, py::object host, py::object port, py::object timeout) {
            // C++ evaluates all the arguments before the call, so one that cannot be converted
            // raises before spawn starts. Their order of evaluation is not fixed, so with several
            // bad values any of them may be the one reported.
            c.spawn(fspath(server_bin), fspath(llm), fspath(mmproj), int_arg(ngl), int_arg(ctx),
                    text(host), static_cast<int>(int_arg(port)), py::float_(timeout).cast<double>());
          },
          py::arg("server_bin"), py::arg("llm"), py::arg("mmproj"), py::arg("ngl"), py::arg("ctx"),
          py::arg("host"), py::arg("port"), py::arg("timeout"))
      .def("_wait_ready", &LocalClient::wait_ready, py::arg("timeout"))
      .def("close", &LocalClient::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](LocalClient& c, py::args) {
        // Runs on leaving the with block, whether it ended normally or by an exception; the
        // exception details in the arguments are ignored.
        c.close();
        // A false result tells Python to go on raising an exception from the with block.
        return false;
      });

  // The factory constructor cannot see the Python object, so the registration follows it.
  py::object init = cls.attr("__init__");
  // Replaces the constructor with a wrapper that holds the original one. All arguments are passed
  // on unchanged, so names, defaults and errors remain those of the bound constructor.
  cls.attr("__init__") = py::cpp_function(
      [init](py::object self, py::args args, py::kwargs kwargs) {
        // Construction has to come first: if it raises, the next line is not reached and no
        // unfinished object is registered for closing.
        init(self, *args, **kwargs);
        vv::close_at_exit(self);
      },
      py::is_method(cls));
}
