#pragma once
// Extraction of gzip-compressed tar archives and zip archives (libarchive) into one folder that
// no member may leave.
#include <string>

namespace vt::archive {

// tar.gz: leading separators are stripped from names; a member that would land outside `dest`,
// a link to an absolute path or out of `dest`, and device, pipe or socket entries make the
// extraction fail (vt::Error, Runtime). Set-id and sticky bits and the group/other write bits of
// files are dropped.
void extract_tar_gz(const std::string& archive, const std::string& dest);

// zip: drive names, empty, "." and ".." steps are removed from member names, so every member
// lands inside `dest`; permission bits are not restored; links are written as plain files that
// hold the link text.
void extract_zip(const std::string& archive, const std::string& dest);

}  // namespace vt::archive
