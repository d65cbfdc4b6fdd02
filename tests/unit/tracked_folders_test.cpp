/*
 * Tests reading the tracked-folders state file, the check of which folder spellings may be
 * tracked, and remembering folders through a TrackedFolders object that appends to that file.
 * Parsing splits at LF or CR LF and drops repeats, empty lines, lines with other control
 * characters and second spellings of a folder. Blanks are kept as written. The last test runs
 * coroutines on an io_context, then reads the file and a snapshot back.
 */
#include "tracked_folders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovaro {
namespace {

using Set = std::unordered_set<std::string>;

TEST(TrackedFolders, ParseStateFile) {
  struct Case {
    const char* name;
    std::string_view text;
    Set want;
  };
  const Case cases[] = {
      {"windows_line_ends_repeats_and_empty_lines",
       "~a@x.org/share\r\n~a@x.org/share\r\n\r\n~b@y.org/docs\r\n",
       {"~a@x.org/share", "~b@y.org/docs"}},
      {"last_line_without_line_feed", "~a@x/one\n~a@x/two", {"~a@x/one", "~a@x/two"}},
      // Blanks at either end are part of the folder's name.
      {"blanks_kept_as_written",
       "~a@x/Docs \r\n~a@x/Docs\n~a@x/em space\xc2\xa0\n \xe2\x80\x83~a@x/lead\n",
       {"~a@x/Docs ", "~a@x/Docs", "~a@x/em space\xc2\xa0", " \xe2\x80\x83~a@x/lead"}},
      // Only LF and CR LF end a line; a line with another control character is no folder.
      {"other_control_characters_left_out", "~a@x/tab\t\n\t \n~a@x/c\rr\n~a@x/end\r", {}},
      {"inner_blanks_kept", "~a@x/my folder\n", {"~a@x/my folder"}},
      {"empty", "", {}},
      {"second_spellings_of_a_folder_left_out",
       "~a@x/Team/Docs\n~a@x/Team//Docs\n~a@x/Team/./Docs\n~a@x/Team/Docs/\n~a@x/x/../Team/Docs\n",
       {"~a@x/Team/Docs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tracked_folders(c.text), c.want);
  }
}

TEST(TrackedFolders, OneFolderHasOneTrackableSpelling) {
  // A spelling passes only without empty, "." or ".." segments, without a slash at either end and
  // without U+FFFE; names that merely start with dots pass.
  const std::pair<std::string_view, bool> cases[] = {
      {"~a@x/Team/Docs", true},
      {"~a@x/my folder", true},
      {"~a@x/..hidden", true},
      {"~a@x/.ovaro", true},
      {"", false},
      {"~a@x/Team//Docs", false},
      {"/~a@x/Team", false},
      {"~a@x/Team/", false},
      {"~a@x/./Team", false},
      {"~a@x/Team/..", false},
      {"~a@x/../b@y", false},
      {"~a@x/T\xEF\xBF\xBE"
       "am",
       false},  // U+FFFE
      {"~a@x/T\xEF\xBF\xBD"
       "am",
       true},  // U+FFFD itself
  };
  for (const auto& [folder, want] : cases) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(is_trackable_folder(folder), want);
  }
}

// Binary mode returns the bytes exactly as written, line ends included.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TrackedFolders, RememberAppendsNewFoldersOnlyAndCreatesTheDirectory) {
  // The process id in the name keeps concurrent runs apart, and any leftover from an earlier run
  // is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("tracked-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto state = dir / "state" / "tracked-folders.txt";
  // The known folder exists only in memory; the final file check shows it is never written out.
  auto tracked = std::make_shared<TrackedFolders>(state.string(), Set{"~a@x/known"});

  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        // A folder already known reports true.
        EXPECT_TRUE(co_await tracked->remember_folder("~a@x/known"));
        EXPECT_TRUE(co_await tracked->remember_folder("~b@y/new"));
        // Remembering the same folder again also reports true, yet the file gets it only once.
        EXPECT_TRUE(co_await tracked->remember_folder("~b@y/new"));
        // Control characters would split or garble the file's lines: refused, not tracked.
        for (const char* bad :
             {"~b@y/two\nlines", "~b@y/cr\r", "~b@y/tab\t", "~b@y/nel\xC2\x85", "~b@y/del\x7F"}) {
          EXPECT_FALSE(co_await tracked->remember_folder(bad)) << bad;
        }
        // A non-ASCII letter and an inner blank are accepted.
        EXPECT_TRUE(co_await tracked->remember_folder("~c@z/other \xC3\xA9"));
        // Two spellings of one folder would be two entries: only the checked form is kept.
        EXPECT_FALSE(co_await tracked->remember_folder("~c@z//other \xC3\xA9"));
        EXPECT_FALSE(co_await tracked->remember_folder("~c@z/x/../other \xC3\xA9"));
      },
      boost::asio::use_future);
  // run() returns once the coroutine ends, and get() rethrows anything it threw.
  ioc.run();
  done.get();

  // The state directory did not exist at the start, so remembering created it; only the two new
  // folders appear, each ending in LF.
  EXPECT_EQ(read_all(state), "~b@y/new\n~c@z/other \xC3\xA9\n");
  boost::asio::io_context ioc2;
  auto snap = boost::asio::co_spawn(ioc2, tracked->snapshot(), boost::asio::use_future);
  ioc2.run();
  // The snapshot holds the in-memory folder plus the two remembered ones, and none of the refused
  // spellings.
  EXPECT_EQ(snap.get(), (Set{"~a@x/known", "~b@y/new", "~c@z/other \xC3\xA9"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovaro
