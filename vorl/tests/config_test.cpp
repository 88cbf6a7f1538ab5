/*
 * Checks the database settings: their defaults and debug text, the rules that validate them, the
 * directory they lead to, and the settings file that ties segment size, compression and version to
 * a database. The file tests share one path: FsFixture supplies a FaultFs with the directory in
 * place, put() plants a file, check_settings_file() runs on a configuration pointed there, and
 * conf() reads back what it left. LogCapture records the log lines, since some problems are only
 * logged and not returned. Faults have to be armed after the fixture and put() have done their own
 * file operations.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "log_capture.h"
#include "pagecache/blob_io.h"
#include "platform/crc32.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

using io::FaultFs;
using testing::LogCapture;

const std::filesystem::path kDir = "/db";
const std::filesystem::path kConf = "/db/conf";

using testing::bytes_copy;

// Text followed by its CRC-32, little-endian.
std::vector<std::uint8_t> with_crc(std::string_view text) {
  auto out = bytes_copy(text);
  const std::uint32_t crc = crc32(out);
  // The lowest byte goes first: a CRC of 0xCBF43926 is appended as 26 39 F4 CB.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return out;
}

// The three lines take 21, 23 and 14 bytes, 58 in all; the golden test below relies on that
// length. Changing a default or the version means changing this text too.
const std::string kDefaultText = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";

// Everything but the path keeps its default, so a check on a fresh directory is expected to write
// exactly kDefaultText and its checksum.
Config config_at(const std::filesystem::path& path) {
  Config c;
  c->path = path;
  return c;
}

// A FaultFs with the database directory in place, durably.
struct FsFixture {
  FaultFs fs;
  FsFixture() {
    EXPECT_TRUE(fs.create_dir_all(kDir).ok());
    // Without this a later crash() could take the directory itself away, and the tests would no
    // longer show what happens to the settings file alone.
    fs.persist_all();
  }
  // Replaces the whole file and makes it durable. A fatal gtest check returns only from the
  // function it is in, so a failure here ends put() and marks the test failed, but the caller goes
  // on.
  void put(const std::vector<std::uint8_t>& bytes) {
    auto file = fs.open(kConf, io::OpenOptions{.read = true, .write = true, .create = true, .truncate = true});
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value()->write_all_at(bytes, 0).ok());
    fs.persist_all();
  }
  std::vector<std::uint8_t> conf() {
    auto bytes = fs.read_file(kConf);
    // Fatal gtest checks need a function that returns void, so this one is non-fatal and an
    // unreadable file yields an empty vector, which then fails the caller's comparison.
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value() : std::vector<std::uint8_t>{};
  }
};

// For another kind of error the debug text is returned, so a failed comparison shows what came
// instead.
std::string error_text(const DbError& e) {
  if (const auto* u = e.get_if<DbError::Unsupported>()) return u->text;
  return e.debug();
}

TEST(Config, DefaultsAndDebugText) {
  Config c;
  EXPECT_EQ(c->cache_capacity, 1073741824u);
  EXPECT_EQ(c->segment_size, 524288u);
  EXPECT_EQ(c->path, std::filesystem::path("default.vorl"));
  EXPECT_EQ(c->version, (std::pair<std::uint64_t, std::uint64_t>{0, 34}));
  EXPECT_EQ(c->tmp_path.parent_path(), std::filesystem::temp_directory_path());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the name is the salt and differs between configurations.
  EXPECT_EQ(c->tmp_path.filename().string().rfind("pagecache.tmp.", 0), 0u);
  EXPECT_NE(Config()->tmp_path, c->tmp_path) << "each configuration gets its own salt";

  // The temporary path is different for each configuration, so it has to be spliced into the
  // expected text.
  const std::string tmp = "\"" + c->tmp_path.string() + "\"";
  EXPECT_EQ(c.debug(),
            "Config(Inner { cache_capacity: 1073741824, flush_every_ms: Some(500), segment_size: 524288, "
            "path: \"default.vorl\", create_new: false, mode: LowSpace, temporary: false, use_compression: false, "
            "compression_factor: 5, print_profile_on_drop: false, idgen_persist_interval: 1000000, "
            "version: (0, 34), tmp_path: " +
                tmp + ", global_error: None })");
  c->flush_every_ms.reset();
  c->mode = Mode::HighThroughput;
  set_global_error(*c, DbError::unsupported("first"));
  // The file handle is null here, which must print as "file: None"; the error set above must show
  // up inside the nested configuration.
  const std::string d = RunningConfig{c, nullptr}.debug();
  EXPECT_EQ(d.rfind("RunningConfig { inner: Config(Inner { cache_capacity: 1073741824, flush_every_ms: None,", 0), 0u);
  EXPECT_NE(d.find("mode: HighThroughput"), std::string::npos);
  EXPECT_NE(d.find("global_error: Some(Unsupported(\"first\")) }), file: None }"), std::string::npos);
}

TEST(Config, GlobalErrorKeepsTheFirstAndHandsOutCopies) {
  Config c;
  EXPECT_FALSE(c->global_error->get().has_value());
  // The first error is the one kept: the later Unsupported must not replace it. Reading it twice
  // below shows that get() leaves the stored error in place.
  set_global_error(*c, DbError::io(IoError::os(EIO)));
  set_global_error(*c, DbError::unsupported("later"));
  for (int i = 0; i < 2; ++i) {
    auto e = c->global_error->get();
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->is<DbError::Io>());
    EXPECT_EQ(e->get_if<DbError::Io>()->error.kind(), IoErrorKind::Other);
  }
}

TEST(Config, Validation) {
  struct Case {
    std::uint64_t segment_size;
    bool use_compression;
    std::int32_t compression_factor;
    std::uint64_t idgen;
    const char* error;  // nullptr: passes
  };
  // The rows sit on both sides of each limit. 128 is a power of 2, so it passes the first rule and
  // fails on the minimum, while 256 passes. 1u << 24 is 16777216 and still accepted; 1u << 25 is
  // 33554432 and too large. The compression factor is accepted from 1 to 22. The row with several
  // bad values shows that the segment size is reported first.
  const Case cases[] = {
      {0, false, 5, 1, "segment_size should be a power of 2"},
      {1000, false, 5, 1, "segment_size should be a power of 2"},
      {128, false, 5, 1, "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {1u << 25, false, 5, 1, "segment_size should be <= 16mb"},
      {256, false, 5, 1, nullptr},
      {1u << 24, false, 5, 1, nullptr},
      {0, true, 0, 0, "segment_size should be a power of 2"},  // checks in order
      {524288, true, 5, 1, "the 'compression' feature must be enabled"},
      {524288, false, 0, 1, "compression_factor must be >= 1"},
      {524288, false, 23, 1, "compression_factor must be <= 22"},
      {524288, false, 1, 1, nullptr},
      {524288, false, 22, 1, nullptr},
      {524288, false, 5, 0, "idgen_persist_interval must be above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment_size);
    Config config;
    config->segment_size = c.segment_size;
    config->use_compression = c.use_compression;
    config->compression_factor = c.compression_factor;
    config->idgen_persist_interval = c.idgen;
    auto r = validate_config(*config);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().is<DbError::Unsupported>());
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

TEST(Config, DatabaseDirAndBlobPaths) {
  Config c;
  EXPECT_EQ(database_dir(*c), std::filesystem::path("default.vorl"));
  // The temporary directory takes over only while path still equals the default; a path that
  // differs from it wins even with temporary set, as the next cases show.
  c->temporary = true;
  EXPECT_EQ(database_dir(*c), c->tmp_path);
  // Path equality works on elements, not on the place meant: this one has the extra element "."
  // and "default.vorl/" ends in an empty element, so neither equals the default and both are kept
  // as given.
  c->path = "./default.vorl";
  EXPECT_EQ(database_dir(*c), std::filesystem::path("./default.vorl")) << "compared component by component";
  c->path = "default.vorl/";
  EXPECT_EQ(database_dir(*c), std::filesystem::path("default.vorl/"));
  c->path = "mine.db";
  EXPECT_EQ(database_dir(*c), std::filesystem::path("mine.db"));
  c->temporary = false;
  EXPECT_EQ(blob_file_path(database_dir(*c), 4096), std::filesystem::path("mine.db/blobs/4096"));
  // The number is signed and written in decimal, so a negative one gives a name with a minus sign
  // and not a large unsigned value.
  EXPECT_EQ(blob_file_path(database_dir(*c), -1), std::filesystem::path("mine.db/blobs/-1"));
}

TEST(Config, TemporaryDatabaseIsRemovedWithTheLastReference) {
  LogCapture logs;
  std::filesystem::path dir;
  {
    Config c;
    c->temporary = true;
    // Saved outside the block because c is moved away and the path is still needed after the last
    // reference has gone.
    dir = database_dir(*c);
    std::filesystem::create_directories(dir / "blobs");
    std::ofstream(dir / "conf") << "x";
    // second shares its settings with c. The next line moves c into an object that dies at once,
    // which must not remove the directory while second is alive; the end of the outer block drops
    // the last reference.
    Config second = c;
    { Config gone = std::move(c); }
    EXPECT_TRUE(std::filesystem::exists(dir)) << "a reference remains";
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Exactly one line is expected: neither the moved-from c nor the earlier end of gone may trigger
  // a removal of its own.
  EXPECT_EQ(logs.count_starting_with("DEBUG vorl::config: removing temporary storage file \"" + dir.string() + "\""),
            1);
}

TEST(SettingsFile, GoldenBytesOfTheDefaults) {
  const auto bytes = settings_file_bytes(*Config());
  // 58 bytes of text plus 4 of checksum.
  EXPECT_EQ(bytes.size(), 62u);
  EXPECT_EQ(bytes, with_crc(kDefaultText));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 58), kDefaultText);
}

TEST(SettingsFile, FirstCheckWritesItAndLaterChecksOnlyRead) {
  FsFixture f;
  LogCapture logs;
  auto c = config_at(kDir);
  ASSERT_TRUE(check_settings_file(*c, f.fs).ok());
  EXPECT_EQ(f.conf(), with_crc(kDefaultText));
  // The file is put in place by a rename, so a leftover under another name would show up in this
  // list.
  EXPECT_EQ(f.fs.list_dir(kDir).value(), std::vector<std::string>{"conf"});
  // Durable as soon as the check returns.
  f.fs.crash();
  EXPECT_EQ(f.conf(), with_crc(kDefaultText));

  // A matching file is left alone: writing, renaming or syncing would fail here.
  f.fs.fail_always(FaultFs::Op::Write);
  f.fs.fail_always(FaultFs::Op::Rename);
  f.fs.fail_always(FaultFs::Op::SyncDir);
  EXPECT_TRUE(check_settings_file(*c, f.fs).ok());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SettingsFile, ShortFilesAreReplacedAfterAWarning) {
  // Up to 8 bytes the content is not examined: the file counts as empty or corrupt and is written
  // afresh. The 9-byte case in the next test is past that limit and is an error instead.
  for (std::size_t size : {0, 1, 4, 8}) {
    SCOPED_TRACE(size);
    FsFixture f;
    f.put(std::vector<std::uint8_t>(size, 'x'));
    LogCapture logs;
    ASSERT_TRUE(check_settings_file(*config_at(kDir), f.fs).ok());
    EXPECT_EQ(f.conf(), with_crc(kDefaultText));
    EXPECT_EQ(logs.count_starting_with("WARN vorl::config: empty/corrupt configuration file found"), 1);
  }
}

TEST(SettingsFile, DamagedFilesFailAndStayAsTheyWere) {
  struct Case {
    std::vector<std::uint8_t> file;
    bool unsupported;  // else Corruption
  };
  std::vector<Case> cases = {
      {bytes_copy("123456789"), false},                           // 9 bytes: 5 of text without a separator
      {std::vector<std::uint8_t>(62, 0), false},                // zeros where the text should be
      {with_crc("segment_size: 524288\nuse_compression: false\n"), false},  // no version
      {with_crc(kDefaultText + "\xff\n"), true},
  };
  auto truncated = with_crc(kDefaultText);
  // The last 4 of the 40 bytes are taken as the checksum, which leaves 36 bytes of text: the first
  // line of 21 and the 15 characters "use_compression" without a separator. That line cannot be
  // parsed, so the result is Corruption.
  truncated.resize(40);
  cases.push_back({truncated, false});
  LogCapture logs;
  for (const auto& c : cases) {
    FsFixture f;
    f.put(c.file);
    auto r = check_settings_file(*config_at(kDir), f.fs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().is<DbError::Unsupported>(), c.unsupported) << r.error().debug();
    EXPECT_EQ(r.error().is<DbError::Corruption>(), !c.unsupported) << r.error().debug();
    // Unlike a short file, a damaged one must not be overwritten with the defaults.
    EXPECT_EQ(f.conf(), c.file);
  }
}

TEST(SettingsFile, ChecksumMismatchOnlyWarns) {
  FsFixture f;
  auto bytes = with_crc(kDefaultText);
  // Flips one bit in the stored checksum and leaves the text whole, so the settings still parse
  // and match. The check then succeeds with a single warning, and the file is not repaired.
  bytes.back() ^= 0x01;
  f.put(bytes);
  LogCapture logs;
  EXPECT_TRUE(check_settings_file(*config_at(kDir), f.fs).ok());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN vorl::config: crc for settings file \"/db/conf\" failed! "
                                                   "can't verify that config is safe"});
  EXPECT_EQ(f.conf(), bytes);
}

TEST(SettingsFile, MismatchesAreUnsupportedInOrder) {
  struct Case {
    std::string stored;
    std::uint64_t segment_size;
    const char* error;
  };
  // Rows with several differences fix the order of the checks: compression is reported before
  // segment size, and segment size before version. Major and minor version must both match, while
  // a third part as in 0.34.9 is ignored. The last row shows that a leading plus sign and carriage
  // returns before line feeds do not count as differences.
  const Case cases[] = {
      {"segment_size: 524288\nuse_compression: false\nversion: 0.34\n", 1024,
       "cannot change the io buffer size across restarts. please change it back to 524288"},
      {"segment_size: 524288\nuse_compression: true\nversion: 0.34\n", 524288,
       "cannot change compression values across restarts. old value of use_compression loaded from disk: true, "
       "currently set value: false."},
      {"segment_size: 1024\nuse_compression: true\nversion: 0.33\n", 524288,
       "cannot change compression values across restarts. old value of use_compression loaded from disk: true, "
       "currently set value: false."},
      {"segment_size: 1024\nuse_compression: false\nversion: 0.33\n", 524288,
       "cannot change the io buffer size across restarts. please change it back to 1024"},
      {"segment_size: 524288\nuse_compression: false\nversion: 0.33\n", 524288,
       "This database was created using pagecache version 0.33, but our pagecache version is 0.34. Please perform "
       "an upgrade using the vorl::Db::export and vorl::Db::import methods."},
      {"segment_size: 524288\nuse_compression: false\nversion: 1.34\n", 524288,
       "This database was created using pagecache version 1.34, but our pagecache version is 0.34. Please perform "
       "an upgrade using the vorl::Db::export and vorl::Db::import methods."},
      {"segment_size: 524288\nuse_compression: false\nversion: 0.34.9\n", 524288, nullptr},
      {"segment_size: +524288\r\nuse_compression: false\r\nversion: 0.34\r\n", 524288, nullptr},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    FsFixture f;
    f.put(with_crc(c.stored));
    auto config = config_at(kDir);
    config->segment_size = c.segment_size;
    auto r = check_settings_file(*config, f.fs);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().is<DbError::Unsupported>()) << r.error().debug();
      EXPECT_EQ(error_text(r.error()), c.error);
    }
    // Holds for the accepted rows too: a file that differs only in spelling, such as "+524288", is
    // not rewritten in the usual form.
    EXPECT_EQ(f.conf(), with_crc(c.stored));
  }
}

TEST(SettingsFile, IoFailuresAreReturned) {
  struct Case {
    FaultFs::Op op;
    bool existing;
  };
  // An existing file is opened, measured and read; a missing one is written, synced, renamed and
  // made durable by a directory sync. Each row breaks one of these operations on the path that
  // uses it.
  const Case cases[] = {
      {FaultFs::Op::Open, true},  {FaultFs::Op::Len, true},   {FaultFs::Op::Read, true},
      {FaultFs::Op::Open, false}, {FaultFs::Op::Write, false}, {FaultFs::Op::Sync, false},
      {FaultFs::Op::Rename, false}, {FaultFs::Op::SyncDir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    FsFixture f;
    if (c.existing) f.put(with_crc(kDefaultText));
    // Armed only now because put() itself opens and writes through the same file system and would
    // fail as well.
    f.fs.fail_always(c.op, EACCES);
    auto r = check_settings_file(*config_at(kDir), f.fs);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<DbError::Io>()) << r.error().debug();
    // The code of the injected failure must come through unchanged, which shows that the error
    // returned is this one.
    EXPECT_EQ(r.error().get_if<DbError::Io>()->error.os_code(), EACCES);
  }
}

// The first write of "conf" interrupted by a power loss after every possible step: the
// next check must find either nothing (and write it) or the complete file. The directory
// may also have been synced in between by the rest of the open (other files), which makes
// whatever entries exist durable, torn contents included.
TEST(SettingsFile, CrashAtEveryStepOfTheFirstWriteLeavesAnOpenableDirectory) {
  std::uint64_t steps;
  {
    FsFixture f;
    const auto before = f.fs.op_count();
    ASSERT_TRUE(check_settings_file(*config_at(kDir), f.fs).ok());
    // An undisturbed run counts the operations of one first write. Taking the difference leaves
    // out those made by the fixture, and the loops below follow along if the number of steps
    // changes.
    steps = f.fs.op_count() - before;
  }
  EXPECT_GE(steps, 5u);  // open, write, sync, rename, sync of the directory
  // Each combination of later sync and tear is run for every step from 0 to steps, so 5 steps
  // would give 2 x 2 x 6 = 24 runs, each on a fresh file system.
  for (bool dir_synced_later : {false, true}) {
    for (auto tear : {FaultFs::Tear::None, FaultFs::Tear::LastWrite}) {
      for (std::uint64_t step = 0; step <= steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " tear " << static_cast<int>(tear)
                                        << " dir synced later " << dir_synced_later);
      FsFixture f;
      // Lets that many operations through before failures begin. With step equal to steps nothing
      // is interrupted, so the last round is the only one in which the check may succeed.
      f.fs.fail_after(step);
      auto interrupted = check_settings_file(*config_at(kDir), f.fs);
      EXPECT_EQ(interrupted.ok(), step == steps);
      if (dir_synced_later) {
        // The injected failure would otherwise hit this directory sync too.
        f.fs.clear_faults();
        ASSERT_TRUE(f.fs.sync_dir(kDir).ok());
      }
      f.fs.crash(tear);
      auto conf = f.fs.read_file(kConf);
      // Having no file at all is a valid outcome here. A partial one is not, because a torn file
      // longer than 8 bytes could make later opens fail and not be replaced.
      if (conf.ok()) {
        EXPECT_EQ(conf.value(), with_crc(kDefaultText)) << "a conf that survives is complete";
      }
      ASSERT_TRUE(check_settings_file(*config_at(kDir), f.fs).ok());
      EXPECT_EQ(f.conf(), with_crc(kDefaultText));
      // The file left by the recovery must in turn be accepted by an ordinary check.
      EXPECT_TRUE(check_settings_file(*config_at(kDir), f.fs).ok());
      }
    }
  }
}

// Parsing of the text part, with the error each bad case logs.
TEST(SettingsFile, ParseCases) {
  enum Outcome { Ok, Corrupt, Unsupp };
  struct Case {
    std::string text;
    Outcome outcome;
    std::string log;  // the error line, or the parsed values "segment_size/compression/major.minor"
  };
  // Good lines that the rows below combine with one altered, missing or extra line, so that each
  // failure has a single cause.
  const std::string comp = "use_compression: false\n";
  const std::string ver = "version: 0.34\n";
  const std::string seg = "segment_size: 524288\n";
  // The accepted rows show the rules: lines may come in any order, a repeated key takes its last
  // value, and unknown keys are ignored. A value ends at the next ": ", so "524288: trailing:
  // more" gives 524288. Numbers may have leading zeros and one plus sign, but no spaces.
  // 18446744073709551615 is the largest 64-bit value and passes; one more overflows and is
  // refused. Booleans must be exactly "true" or "false".
  const Case cases[] = {
      {kDefaultText, Ok, "524288/false/0.34"},
      {"segment_size: 524288\r\nuse_compression: true\r\nversion: 0.34\r\n", Ok, "524288/true/0.34"},
      {"segment_size: 524288\nuse_compression: false\nversion: 0.34", Ok, "524288/false/0.34"},
      {"version: 7.8\nuse_compression: false\nsegment_size: 1\n", Ok, "1/false/7.8"},
      {seg + comp + "version: 0.34.9\n", Ok, "524288/false/0.34"},
      {"segment_size: +524288\n" + comp + ver, Ok, "524288/false/0.34"},
      {"segment_size: 18446744073709551615\n" + comp + ver, Ok, "18446744073709551615/false/0.34"},
      {"segment_size: 0007\n" + comp + ver, Ok, "7/false/0.34"},
      {"segment_size: 524288: trailing: more\n" + comp + ver, Ok, "524288/false/0.34"},
      {"segment_size: 1\n" + seg + comp + ver + "colour: blue\n", Ok, "524288/false/0.34"},
      {"segment_size: -1\n" + comp + ver, Corrupt, "failed to parse segment_size value: -1"},
      {"segment_size:  524288\n" + comp + ver, Corrupt, "failed to parse segment_size value:  524288"},
      {"segment_size: 18446744073709551616\n" + comp + ver, Corrupt,
       "failed to parse segment_size value: 18446744073709551616"},
      {"segment_size: ++1\n" + comp + ver, Corrupt, "failed to parse segment_size value: ++1"},
      {"segment_size: +\n" + comp + ver, Corrupt, "failed to parse segment_size value: +"},
      {"segment_size: \n" + comp + ver, Corrupt, "failed to parse segment_size value: "},
      {"segment_size: 12 \n" + comp + ver, Corrupt, "failed to parse segment_size value: 12 "},
      {seg + "use_compression: yes\n" + ver, Corrupt, "failed to parse use_compression value: yes"},
      {seg + "use_compression: False\n" + ver, Corrupt, "failed to parse use_compression value: False"},
      {seg + comp + "version: 34\n", Corrupt, "failed to parse minor version value: 34"},
      {seg + comp + "version: x.34\n", Corrupt, "failed to parse major version value from line: x.34"},
      {seg + comp + "version: .34\n", Corrupt, "failed to parse major version value from line: .34"},
      {seg + comp + "version: 0.\n", Corrupt, "failed to parse minor version value from line: 0."},
      {seg + comp + "version: 0.3x\n", Corrupt, "failed to parse minor version value from line: 0.3x"},
      // A carriage return counts as part of the line unless a line feed follows it.
      {seg + comp + "version: 0.34\r", Corrupt, "failed to parse minor version value from line: 0.34\r"},
      {comp + ver, Corrupt, "failed to retrieve required configuration parameter: segment_size"},
      {seg + ver, Corrupt, "failed to retrieve required configuration parameter: use_compression"},
      {seg + comp, Corrupt, "failed to retrieve required configuration parameter: version"},
      {"", Corrupt, "failed to retrieve required configuration parameter: segment_size"},
      {seg + "garbage\n" + comp + ver, Corrupt, "failed to parse persisted config line: garbage"},
      {seg + "\n" + comp + ver, Corrupt, "failed to parse persisted config line: "},
      {seg + "key:value\n" + comp + ver, Corrupt, "failed to parse persisted config line: key:value"},
      {seg + "\n\xff\n", Corrupt, "failed to parse persisted config line: "},  // the first bad line wins
      {kDefaultText + "\xff\n", Unsupp, "failed to parse persisted config as UTF-8. This changed in vorl version 0.29"},
      {kDefaultText + "note: \xc0\x80\n", Unsupp,
       "failed to parse persisted config as UTF-8. This changed in vorl version 0.29"},
      {kDefaultText + "note: \xed\xa0\x80\n", Unsupp,
       "failed to parse persisted config as UTF-8. This changed in vorl version 0.29"},
      {kDefaultText + "note: \xe2\x82\n", Unsupp,
       "failed to parse persisted config as UTF-8. This changed in vorl version 0.29"},
      {kDefaultText + "note: h\xc3\xa9 \xf0\x9f\x98\x80\n", Ok, "524288/false/0.34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so the exact comparisons below see only the lines logged by this
    // one parse.
    LogCapture logs;
    // The parser gets the text alone; unlike the files planted with put(), no checksum follows it.
    auto r = read_persisted_config(bytes_copy(c.text));
    switch (c.outcome) {
      case Ok: {
        ASSERT_TRUE(r.ok()) << r.error().debug();
        const auto& s = r.value();
        // Puts the parsed values into the same form as the table's last column, so one comparison
        // covers all of them.
        EXPECT_EQ(fmt::format("{}/{}/{}.{}", s.segment_size, s.use_compression ? "true" : "false", s.version.first,
                              s.version.second),
                  c.log);
        EXPECT_TRUE(logs.lines().empty());
        break;
      }
      // Parsing stops at the first bad line and logs that one only. Missing keys are reported by
      // name, and an empty text names segment_size.
      case Corrupt:
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<DbError::Corruption>()) << r.error().debug();
        EXPECT_FALSE(r.error().get_if<DbError::Corruption>()->at.has_value());
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR vorl::config: " + c.log});
        break;
      // Invalid UTF-8 includes overlong forms, encoded surrogates and sequences cut short, even in
      // the value of an unknown key; well-formed multi-byte characters pass. Lines are judged in
      // turn, so a bad line before the invalid bytes gives Corruption instead.
      case Unsupp:
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<DbError::Unsupported>()) << r.error().debug();
        // The returned text differs from the logged one: the caller is told about a possibly older
        // database, while the log names the UTF-8 failure.
        EXPECT_EQ(error_text(r.error()),
                  "failed to open database that may have been created using a vorl version earlier than 0.29");
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR vorl::config: " + c.log});
        break;
    }
  }
}

}  // namespace
}  // namespace vorl
