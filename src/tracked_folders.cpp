// Tracked folders: loading the state file at start-up and appending newly remembered folders.
#include "tracked_folders.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/utf8.hpp"

namespace ovaro {

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::sweeper";

// Trims Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::unordered_set<std::string> parse_tracked_folders(std::string_view text) {
  std::unordered_set<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = trim_white_space(line);
    if (!line.empty()) {
      out.emplace(line);
    }
  }
  return out;
}

std::shared_ptr<TrackedFolders> load_tracked_folders(const Config& config) {
  std::string path = platform::resolve_beside_executable(config.sweeper.state_path);
  std::unordered_set<std::string> folders;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = std::move(ss).str();
    if (!in.bad() && util::is_valid_utf8(text)) {
      folders = parse_tracked_folders(text);
    }
  }
  LOG_INFO(kTarget, "tracked-folders loaded", log::num("count", folders.size()), log::display("path", path));
  return std::make_shared<TrackedFolders>(std::move(path), std::move(folders));
}

boost::asio::awaitable<bool> TrackedFolders::remember_folder(std::string folder) {
  if (util::has_control(folder)) {
    LOG_WARN(kTarget, "tracked-folders: folder name with a control character refused",
             log::debug("folder", folder));
    co_return false;
  }
  auto guard = co_await mutex_.lock();
  if (!folders_.insert(folder).second) {
    co_return true;
  }
  LOG_DEBUG(kTarget, "tracked-folders: new folder remembered", log::display("folder", folder));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(state_path_).parent_path(), ec);
  // Written while the mutex is held, so every line holds exactly one folder.
  std::FILE* f = std::fopen(state_path_.c_str(), "ab");
  if (f == nullptr) {
    LOG_WARN(kTarget, "tracked-folders: append failed", log::display("err", platform::os_error_text(errno)),
             log::display("path", state_path_));
    co_return true;
  }
  folder.push_back('\n');
  std::fwrite(folder.data(), 1, folder.size(), f);
  std::fclose(f);
  co_return true;
}

boost::asio::awaitable<std::unordered_set<std::string>> TrackedFolders::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return folders_;
}

}  // namespace ovaro
