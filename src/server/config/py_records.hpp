#pragma once
// The in-place record operations on the caller's own Python mappings: nested mappings stay the
// same objects and values that are not plain data are left alone, as the caller expects of an
// operation that changes its record.
#include <pybind11/pybind11.h>

namespace vt::server_config {

// deep_merge on Python dicts: values taken from `override_` are stored as they are.
void deep_merge_records(pybind11::handle base, pybind11::handle override_);

// apply_env_overrides on a Python record: config[section][key] = value for each set variable.
void apply_env_overrides_to_record(pybind11::handle config);

}  // namespace vt::server_config
