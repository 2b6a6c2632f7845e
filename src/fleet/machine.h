// The machine fingerprint that names a machine in a fleet by default: the
// first 32 hex digits of the SHA-256 of the first source that gives a text:
// /etc/machine-id, /var/lib/dbus/machine-id (trimmed), on macOS the platform
// UUID that /usr/sbin/ioreg reports, else "host:" and the host name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::fleet::machine {

// Runs a program (absolute path, arguments) and gives its standard output,
// or nullopt when it fails, exits unsuccessfully or runs past its time.
using Runner = std::function<std::optional<std::string>(const std::string& path,
                                                        const std::vector<std::string>& args)>;

struct Sources {
  std::vector<std::string> idFiles;  // read in order, trimmed
  std::string ioreg;                 // empty: no platform UUID step
  Runner run;
  std::function<std::string()> hostname;
};

// The sources of this system.
Sources SystemSources();

// The fingerprint from the given sources.
std::string FingerprintFrom(const Sources& s);
// This machine's fingerprint (never empty).
std::string Fingerprint();

// The platform UUID in ioreg's output: the value after the first "=" of the
// first line holding "IOPlatformUUID" and "=" whose value, trimmed of white
// space and then of quotation marks, is not empty.
std::string platformUUID(std::string_view output);

// Runs path with args, standard output captured (at most 1 MiB), standard
// error dropped, for at most timeoutMs.
std::optional<std::string> RunCaptured(const std::string& path, const std::vector<std::string>& args,
                                       int timeoutMs);

// The host name, empty when it cannot be read.
std::string Hostname();

}  // namespace ravo::fleet::machine
