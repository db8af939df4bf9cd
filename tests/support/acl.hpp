// POSIX ACLs set the way setfacl sets them, for tests of who may write what.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::test {

// Sets the access ACL of `path` (or, with `inherited`, the default ACL of
// the folder `path`) to `text`, entries as setfacl writes them with
// numeric ids: "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x". An access ACL
// sets the file's mode to match. False when the file system keeps no ACLs;
// any other failure fails the test.
bool set_acl(const std::filesystem::path& path, const std::string& text, bool inherited = false);

}  // namespace kiv::test
