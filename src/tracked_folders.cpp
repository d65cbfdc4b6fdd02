// Tracked folders: loading the state file at start-up and appending newly remembered folders.
#include "tracked_folders.hpp"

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

}  // namespace

bool is_trackable_folder(std::string_view folder) {
  // A folder whose name no storage command can carry could never be swept.
  if (folder.empty() || util::has_control(folder) || util::has_xml_forbidden(folder)) {
    return false;
  }
  for (;;) {
    const auto slash = folder.find('/');
    const std::string_view segment = folder.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    folder.remove_prefix(slash + 1);
  }
}

std::unordered_set<std::string> parse_tracked_folders(std::string_view text) {
  std::unordered_set<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A line is the folder exactly as `remember_folder` wrote it: blanks at either end belong to
    // the folder's name, and a trimmed line would name another folder, or none.
    if (nl != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && is_trackable_folder(line)) {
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
  if (!is_trackable_folder(folder)) {
    LOG_WARN(kTarget, "tracked-folders: folder path refused", log::debug("folder", folder));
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
