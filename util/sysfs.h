#pragma once
// Small readers for sysfs-style trees (attribute files and symlinks), shared by the parts of
// the system report that walk /sys.
#include <string>

namespace util {
// First line of an attribute file, without trailing blanks; empty when unreadable.
std::string sysfs_read_attr(const std::string& path);
// Last component of a symlink's target (a bound driver's name, say); empty when no link.
std::string sysfs_link_basename(const std::string& path);
}  // namespace util
