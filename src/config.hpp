// The configuration file as typed records: where it is found, how its TOML maps onto `Config`,
// and the two-level error texts with which a bad file stops start-up. Read once, never changed.
// No record here has a text form: the file carries a password and an HMAC key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovaro {

enum class CollisionPolicy { Reject, Rename };

// An IP address and port as `server.bind` gives them; host names are not accepted.
struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets
  bool is_v6 = false;
  std::uint16_t port = 0;
  // "1.2.3.4:80" or "[::1]:80".
  [[nodiscard]] std::string to_string() const;
};

// Parses "a.b.c.d:port" or "[v6]:port"; nullopt-like failure for anything else.
[[nodiscard]] std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct Server {
  SocketAddress bind;
  std::uint64_t max_upload_mb = 0;
  std::uint64_t max_folder_mb = 0;
  std::uint64_t request_timeout_seconds = 0;
  std::uint64_t body_receive_timeout_seconds = 0;
  std::string external_base;
  std::string vadodazor_url;
  std::string logo_url;
  std::string guest_email_domain;

  // `max_upload_mb` in bytes, saturating instead of overflowing.
  [[nodiscard]] std::uint64_t max_upload_bytes() const;
  // `external_base` without its trailing "/": the origin that editor messages and addresses use.
  [[nodiscard]] std::string_view external_origin() const;
};

struct Cgp {
  std::string base_url;
  std::string username;
  std::string password;
  std::string xlimss_version = "6.1";
};

struct Policy {
  std::vector<std::string> upload_denylist;
  CollisionPolicy collision = CollisionPolicy::Reject;
};

struct RateLimit {
  std::uint32_t per_ip_per_minute = 0;
  std::uint32_t per_ip_per_day = 0;
  std::uint32_t global_per_minute = 0;
};

struct Logging {
  std::string dir;
  std::string level;
};

struct Unsub {
  std::string hmac_secret;
  std::vector<std::string> allowed_domains;
};

struct Sweeper {
  bool enabled = true;
  std::uint64_t interval_seconds = 900;
  std::uint64_t max_age_seconds = 3600;
  std::string state_path = "state/tracked-folders.txt";
  // The pause before the first pass; tests shorten it.
  std::uint64_t start_delay_seconds = 30;

  // The durations, clamped to what the steady clock can hold.
  [[nodiscard]] std::chrono::steady_clock::duration interval() const;
  [[nodiscard]] std::chrono::steady_clock::duration max_age() const;
  [[nodiscard]] std::chrono::steady_clock::duration start_delay() const;
};

struct Config {
  Server server;
  Cgp cgp;
  Policy policy;
  RateLimit rate_limit;
  Logging logging;
  Unsub unsub;
  Sweeper sweeper;
};

// A configuration failure: the outer text ("reading config at {}" or "parsing config toml") and
// its one cause.
struct ConfigError {
  std::string outer;
  std::string inner;
};

// Maps a TOML document onto `Config`. The error is the TOML reader's report (the inner text).
[[nodiscard]] std::expected<Config, std::string> parse_config(std::string_view toml_text);

// Where the file is looked for: `OVARO_GATEWAY_CONFIG` when set and valid UTF-8 (used exactly as
// given, even empty); else "config.toml" beside the executable when such an entry exists; else
// "config.toml" in the working directory.
[[nodiscard]] std::string find_config_path();

// Finds, reads and parses the configuration file.
[[nodiscard]] std::expected<Config, ConfigError> load_config();

}  // namespace ovaro
