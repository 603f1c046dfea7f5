#pragma once
// `Harbrook reset-2fa --data-dir DIR`: removes the administrator's two-step
// verification from the control store, for someone with the machine who lost
// the authenticator; the removal is audited. Only the data directory's owner
// can run it (the directory is private to the service user).

#include <filesystem>
#include <iosfwd>

namespace harbrook::launcher {

// Raises ConflictError for a directory that is not initialised.
int run_reset_second_factor(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                            std::ostream& out);

}  // namespace harbrook::launcher
