#pragma once
// Extraction of gzip-compressed tar archives and zip archives (libarchive) into one folder that
// no member may leave.
#include <string>

namespace vt::archive {

// Both kinds fail (vt::Error, Runtime) when the members expand to more bytes than the setting
// VANTREL_MAX_EXTRACT_BYTES allows (4 GiB by default); what was written so far stays, for the
// caller to remove. A file-system call that fails raises its OS error as Python's os module does
// (vt::raise_os_error), naming the path it concerns.

// tar.gz: leading separators are stripped from names; a member that would land outside `dest` or
// be written through a link, a link to an absolute path or out of `dest` (by the folders that
// exist or by its ".." steps alone), a hard link to a link or a folder, and device, pipe or socket
// entries make the extraction fail. Once all members are out, a link that leads out of `dest`
// (after a later member re-pointed a link it goes through) is removed and the extraction fails.
// Set-id and sticky bits and the group/other write bits of files are dropped.
void extract_tar_gz(const std::string& archive, const std::string& dest);

// zip: drive names, empty, "." and ".." steps are removed from member names, so every member
// lands inside `dest`; permission bits are not restored; links are written as plain files that
// hold the link text.
void extract_zip(const std::string& archive, const std::string& dest);

}  // namespace vt::archive
