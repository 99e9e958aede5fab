#include "image/chunkcache.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fileio.h"
#include "base/hex.h"
#include "base/uniquefd.h"
#include "base/version.h"
#include "gzipmember.h"
#include "image/gzipparse.h"
#include "image/gzipwriter.h"
#include "image/littleendian.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;
namespace fs = std::filesystem;

constexpr CacheLimits ROOMY{1ULL << 30, 0};

// The key of `chunk` with a device buffer of the chunk's own size: a member of the whole may
// be longer than that (as for data that does not compress), so a job may send it in halves.
ChunkKey key_of(const Bytes& chunk, int level = 2) {
  return {content_digest(chunk), chunk.size(), level, chunk.size(), 2, deflate_engine_identity(level), "test"};
}

// The members of `chunk` as the producer makes them when its whole member does not fit:
// halves, so that an entry holds more than one member.
std::vector<ChunkMember> members_of(const Bytes& chunk, int level = 2) {
  std::vector<ChunkMember> members;
  const std::size_t half = chunk.size() / 2;
  members.push_back({compress(std::span(chunk).first(half), level), half});
  members.push_back({compress(std::span(chunk).subspan(half), level), chunk.size() - half});
  return members;
}

// A member made of `bytes` as they are.
ChunkMember member_of(const Bytes& bytes, std::uint64_t raw_size) {
  ByteBuffer buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.writable().begin());
  buffer.set_size(bytes.size());
  return {std::make_unique<MemoryPiece>(std::move(buffer)), raw_size};
}

std::vector<Bytes> bytes_of(std::vector<ChunkMember>& members) {
  std::vector<Bytes> all;
  for (ChunkMember& member : members) {
    member.data->rewind();
    all.push_back(read_all(*member.data));
  }
  return all;
}

// Member bytes with MTIME zeroed: the one field a hit and a miss may differ in.
std::vector<Bytes> timeless(std::vector<Bytes> members) {
  for (Bytes& member : members) std::fill(member.begin() + 4, member.begin() + 8, 0);
  return members;
}

// The files of `dir` but the file that stands for the directory's lock where the system cannot
// lock a directory (Windows: "room.lck", kept for good).
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(dir)) {
#ifdef _WIN32
    if (item.path().filename() == "room.lck") continue;
#endif
    files.push_back(item.path().filename());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ContentDigest, TheSameForAnyPiecesAndAnotherForOtherBytes) {
  const std::string abc = "abc";
  EXPECT_EQ(base::to_hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // XXH3-128 in its canonical form, whichever of the library's code paths computes it: hosts
  // with other vector units must name the same chunk alike.
  Bytes pattern((1 << 20) + 3);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 31 % 251);
  EXPECT_EQ(base::to_hex(content_digest(pattern)), "d9596c1c15ab69f223493c3fc4135a9e");
  EXPECT_EQ(base::to_hex(content_digest(Bytes{'a', 'b', 'c'})), "06b05ab6733a618578af5f94892f3950");
  Bytes data = random_bytes((3 << 20) + 100, 5);
  const ContentDigest whole = content_digest(data);
  // Given piece by piece, in pieces of any size, the same digest.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{999983}, std::size_t{1}, data.size()}) {
    ContentHasher hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      hasher.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(hasher.finish(), whole) << piece;
  }
  data[(2 << 20) + 7] ^= 1;
  EXPECT_NE(content_digest(data), whole);
  data[(2 << 20) + 7] ^= 1;
  data.push_back(0);  // a trailing zero is content too
  EXPECT_NE(content_digest(data), whole);
  EXPECT_NE(content_digest(Bytes(4096, 0)), content_digest(Bytes(4097, 0)));
}

TEST(ChunkCache, AHitGivesTheStoredMembersWithTheTimeOfUse) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = text_bytes(256 << 10, 3);
  const ChunkKey key = key_of(chunk);
  EXPECT_FALSE(cache.find(key, chunk));
  std::vector<ChunkMember> compressed = members_of(chunk);
  // Kept with the time 0, so that a hit must stamp the time of its use.
  const std::vector<Bytes> made_bytes = timeless(bytes_of(compressed));
  std::vector<ChunkMember> made;
  made.push_back(member_of(made_bytes[0], compressed[0].raw_size));
  made.push_back(member_of(made_bytes[1], compressed[1].raw_size));
  ASSERT_TRUE(cache.store(key, made));
  const auto before = member_time_now();
  auto found = cache.find(key, chunk);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].raw_size, chunk.size() / 2);
  EXPECT_EQ((*found)[1].raw_size, chunk.size() - chunk.size() / 2);
  const std::vector<Bytes> found_bytes = bytes_of(*found);
  EXPECT_EQ(timeless(found_bytes), timeless(made_bytes));
  for (const Bytes& member : found_bytes) {
    const std::uint32_t mtime = parse_members(member).at(0).mtime;
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, member_time_now());
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{cache.entry_path(key).filename()});
}

// Every field of the key names another entry: a field left out of the name would let a job
// send members made for another image, level, engine, buffer or thread count.
TEST(ChunkCache, EveryKeyFieldNamesAnotherEntry) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = text_bytes(128 << 10, 4);
  const ChunkKey key = key_of(chunk);
  std::vector<ChunkMember> members = members_of(chunk);
  ASSERT_TRUE(cache.store(key, members));
  struct Case {
    const char* name;
    std::function<void(ChunkKey&)> change;
  };
  const Case cases[] = {
      {"content", [](ChunkKey& k) { k.content[15] ^= 1; }},  {"raw size", [](ChunkKey& k) { k.raw_size += 1; }},
      {"level", [](ChunkKey& k) { k.level = 9; }},           {"member limit", [](ChunkKey& k) { k.member_limit *= 2; }},
      {"threads", [](ChunkKey& k) { k.threads = 8; }},       {"engine", [](ChunkKey& k) { k.engine += " 2"; }},
      {"program", [](ChunkKey& k) { k.program = "other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkKey other = key;
    c.change(other);
    EXPECT_NE(cache.entry_path(other), cache.entry_path(key));
    EXPECT_FALSE(cache.find(other, chunk));
  }
  EXPECT_TRUE(cache.find(key, chunk));
}

// A damaged entry is never taken, whatever was damaged; storing the chunk again mends it.
TEST(ChunkCache, RefusesEveryDamagedEntry) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = text_bytes(256 << 10, 6);
  const ChunkKey key = key_of(chunk);
  std::vector<ChunkMember> members = members_of(chunk);
  ASSERT_TRUE(cache.store(key, members));
  const fs::path path = cache.entry_path(key);
  const Bytes whole = read_file(path);
  const std::size_t first_member = 44 + 2 * 16;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"cut in the head", [](Bytes& b) { b.resize(30); }},
      {"cut in a member", [](Bytes& b) { b.resize(b.size() / 2); }},
      {"digest missing", [](Bytes& b) { b.resize(b.size() - 32); }},
      {"one byte more", [](Bytes& b) { b.push_back(0); }},
      {"magic", [](Bytes& b) { b[0] ^= 0x20; }},
      {"key digest", [](Bytes& b) { b[8] ^= 1; }},
      {"member count", [](Bytes& b) { b[40] = 1; }},
      {"raw sizes",
       [](Bytes& b) {
         b[44] += 1;
         b[60] -= 1;
       }},
      {"member header", [=](Bytes& b) { b[first_member + 12] = 'X'; }},
      {"deflate data", [=](Bytes& b) { b[first_member + 100] ^= 0x10; }},
      {"crc", [](Bytes& b) { b[b.size() - 32 - 8] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    c.damage(damaged);
    write_file(path, damaged);
    EXPECT_FALSE(cache.find(key, chunk));
  }
  // An entry of another key copied under this key's name.
  const Bytes other_chunk = text_bytes(256 << 10, 7);
  const ChunkKey other = key_of(other_chunk);
  std::vector<ChunkMember> other_members = members_of(other_chunk);
  ASSERT_TRUE(cache.store(other, other_members));
  fs::remove(path);  // MinGW's copy_file takes any two files for one (stat has no inode there)
  fs::copy_file(cache.entry_path(other), path);
  EXPECT_FALSE(cache.find(key, chunk));
#ifndef _WIN32
  // A FIFO in the entry's place, which a blocking open would wait on for good.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_FALSE(cache.find(key, chunk));
  fs::remove(path);
#endif

  ASSERT_TRUE(cache.store(key, members));
  EXPECT_TRUE(cache.find(key, chunk));
  // What the members hold decides: the digest at the end is for tools that tell a whole
  // entry, and a member's time is set anew on use, so an entry altered there alone still
  // gives the chunk.
  for (const std::size_t at : {whole.size() - 1, first_member + 4}) {
    Bytes altered = whole;
    altered[at] ^= 1;
    write_file(path, altered);
    EXPECT_TRUE(cache.find(key, chunk)) << at;
  }
}

Bytes gzip_bytes(std::span<const std::uint8_t> data) { return read_all(*compress(data, 2)); }

// The bytes of the member of `data`, its ISIZE then set to `isize`: a member that the framing
// check takes for one of `isize` bytes.
Bytes member_claiming(std::span<const std::uint8_t> data, std::uint32_t isize) {
  Bytes member = gzip_bytes(data);
  for (int i = 0; i < 4; ++i) member[member.size() - 4 + i] = static_cast<std::uint8_t>(isize >> (8 * i));
  return member;
}

// Entries that anyone who can write in the directory can make: the key's name, the framing
// of real members, the entry's digest made over them (store() keeps whatever it is given),
// and members that inflate to other bytes, or to the chunk but not member by member. None is
// taken; the chunk's real entry is.
TEST(ChunkCache, NeverTakesAnEntryThatDoesNotInflateToTheChunk) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = text_bytes(256 << 10, 6);
  const ChunkKey key = key_of(chunk);
  const std::span<const std::uint8_t> all(chunk);
  const std::size_t half = chunk.size() / 2, rest = chunk.size() - half;
  Bytes one_byte_off = chunk;
  one_byte_off.back() ^= 1;
  const Bytes real_first = gzip_bytes(all.first(half));
  Bytes bad_crc = gzip_bytes(all.subspan(half));
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes trailer_twice = concat({real_first, Bytes(real_first.end() - 8, real_first.end())});
  store_le(trailer_twice.data() + 16, trailer_twice.size(), 4);
  struct Case {
    const char* name;
    std::vector<Bytes> members;  // of `half` and `rest` bytes, as the rows say
  };
  const Case cases[] = {
      {"other bytes of the same length", {gzip_bytes(text_bytes(half, 7)), gzip_bytes(text_bytes(rest, 8))}},
      {"the last byte other", {real_first, gzip_bytes(std::span(one_byte_off).subspan(half))}},
      {"a member a byte short", {member_claiming(all.first(half - 1), half), member_claiming(all.subspan(half), rest)}},
      {"a member a byte long", {member_claiming(all.first(half + 1), half), member_claiming(all.subspan(half), rest)}},
      {"the chunk split elsewhere",
       {member_claiming(all.first(half + 1), half), member_claiming(all.subspan(half + 1), rest)}},
      {"a wrong CRC", {real_first, bad_crc}},
      {"bytes after a member's trailer", {trailer_twice, gzip_bytes(all.subspan(half))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkMember> forged;
    forged.push_back(member_of(c.members[0], half));
    forged.push_back(member_of(c.members[1], rest));
    // Framed as a real member of its row: only what the members inflate to tells them apart.
    EXPECT_TRUE(is_gzip_member(c.members[0], half));
    EXPECT_TRUE(is_gzip_member(c.members[1], rest));
    ASSERT_TRUE(cache.store(key, forged));
    EXPECT_FALSE(cache.find(key, chunk));
  }
  std::vector<ChunkMember> members = members_of(chunk);
  ASSERT_TRUE(cache.store(key, members));
  EXPECT_TRUE(cache.find(key, chunk));
  // The real entry, checked against bytes other than the chunk it was named for (the image
  // changed after it was named): not taken.
  EXPECT_FALSE(cache.find(key, one_byte_off));
  EXPECT_FALSE(cache.find(key, all.first(chunk.size() - 1)));
}

// An entry that holds the very chunk but is split as no job splits one (or with a member
// longer than a job could write for its bytes) is not taken either: its table alone would
// have a job read, inflate and send many times the chunk's worth, a download per member.
TEST(ChunkCache, NeverTakesAnEntrySplitOtherThanAJobSplitsIt) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = text_bytes(256 << 10, 9);
  const std::span<const std::uint8_t> all(chunk);
  const std::size_t half = chunk.size() / 2, quarter = half / 2;
  ChunkKey fits = key_of(chunk);
  fits.member_limit = 2 * chunk.size();  // the whole member always fits: never split
  Bytes padded = gzip_bytes(all);
  padded.resize(chunk.size() + chunk.size() / 512 + 4096 + 1, 0);
  struct Case {
    const char* name;
    ChunkKey key;
    std::vector<std::pair<Bytes, std::uint64_t>> members;  // bytes, raw size
  };
  const Case cases[] = {
      {"halves where the whole always fits",
       fits,
       {{gzip_bytes(all.first(half)), half}, {gzip_bytes(all.subspan(half)), chunk.size() - half}}},
      {"quarters where halves fit",
       key_of(chunk),
       {{gzip_bytes(all.first(quarter)), quarter},
        {gzip_bytes(all.subspan(quarter, half - quarter)), half - quarter},
        {gzip_bytes(all.subspan(half)), chunk.size() - half}}},
      {"an empty member after the whole", fits, {{gzip_bytes(all), chunk.size()}, {gzip_bytes({}), 0}}},
      {"a member longer than a job writes for its bytes", fits, {{padded, chunk.size()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkMember> forged;
    for (const auto& [bytes, raw] : c.members) forged.push_back(member_of(bytes, raw));
    ASSERT_TRUE(cache.store(c.key, forged));
    EXPECT_FALSE(cache.find(c.key, chunk));
  }
  std::vector<ChunkMember> whole;
  whole.push_back(member_of(gzip_bytes(all), chunk.size()));
  ASSERT_TRUE(cache.store(fits, whole));
  EXPECT_TRUE(cache.find(fits, chunk));
}

// A link in a lock's place is not followed: no file is made or opened through it.
#ifndef _WIN32  // links need a privilege on Windows
TEST(ChunkCache, LocksAreNotTakenThroughALink) {
  ScratchDir dir;
  ChunkCache cache(dir / "cache", ROOMY);
  fs::create_directories(dir / "cache");
  const ChunkKey key = key_of(text_bytes(64 << 10, 4));
  const fs::path lock = cache.entry_path(key).replace_extension(".lock");
  fs::create_symlink(dir / "elsewhere", lock);
  EXPECT_FALSE(cache.lock(key, {}, std::chrono::milliseconds(50)).held());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}
#endif

// An entry's name that is a link is not followed, even to a good entry: taking it would set
// the times of whatever file the link points to.
#ifndef _WIN32  // links need a privilege on Windows
TEST(ChunkCache, EntriesAreNotTakenThroughALink) {
  ScratchDir dir;
  fs::create_directories(dir / "cache");
  ChunkCache cache(dir / "cache", ROOMY);
  const Bytes chunk = text_bytes(64 << 10, 4);
  std::vector<ChunkMember> members = members_of(chunk);
  ASSERT_TRUE(cache.store(key_of(chunk), members));
  const fs::path entry = cache.entry_path(key_of(chunk));
  fs::rename(entry, dir / "outside");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(dir / "outside", old);
  fs::create_symlink(dir / "outside", entry);
  EXPECT_FALSE(cache.find(key_of(chunk), chunk));
  EXPECT_EQ(fs::last_write_time(dir / "outside"), old);
}
#endif

TEST(ChunkCache, EvictsTheLeastRecentlyUsedEntries) {
  ScratchDir dir;
  const Bytes a = text_bytes(128 << 10, 10), b = text_bytes(128 << 10, 11), c = text_bytes(128 << 10, 12);
  std::vector<ChunkMember> ma = members_of(a), mb = members_of(b), mc = members_of(c);
  ChunkCache roomy(dir.path(), ROOMY);
  ASSERT_TRUE(roomy.store(key_of(a), ma));
  ASSERT_TRUE(roomy.store(key_of(b), mb));
  const std::uint64_t entry = fs::file_size(roomy.entry_path(key_of(a)));
  // a was stored first, b after it, but a was used last.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(roomy.entry_path(key_of(a)), now - std::chrono::minutes(20));
  fs::last_write_time(roomy.entry_path(key_of(b)), now - std::chrono::minutes(10));
  ASSERT_TRUE(roomy.find(key_of(a), a));

  // Room for two entries and a half: c pushes out b alone.
  ChunkCache tight(dir.path(), {entry * 5 / 2, 0});
  ASSERT_TRUE(tight.store(key_of(c), mc));
  EXPECT_TRUE(tight.find(key_of(a), a));
  EXPECT_FALSE(tight.find(key_of(b), b));
  EXPECT_TRUE(tight.find(key_of(c), c));

  // An entry larger than the whole cache is not kept, and pushes nothing out for nothing.
  ChunkCache tiny(dir.path(), {entry / 2, 0});
  EXPECT_FALSE(tiny.store(key_of(b), mb));
  EXPECT_TRUE(tiny.find(key_of(a), a));
  EXPECT_TRUE(tiny.find(key_of(c), c));
}

// A writer's temporary file counts whole while its writer lives: it is locked, or written to
// within the last seconds (a writer locks it as it makes it). One nobody locks and nobody
// wrote to for a minute, or untouched for hours, is a dead writer's and goes; so do lock files
// untouched for hours.
TEST(ChunkCache, ClearsFilesOfDeadWritersAndCountsLiveOnes) {
  ScratchDir dir;
  const Bytes a = text_bytes(128 << 10, 20);
  std::vector<ChunkMember> ma = members_of(a);
  ChunkCache roomy(dir.path(), ROOMY);
  ASSERT_TRUE(roomy.store(key_of(a), ma));
  const std::uint64_t entry = fs::file_size(roomy.entry_path(key_of(a)));
  fs::remove(roomy.entry_path(key_of(a)));
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(2), minute = now - std::chrono::minutes(1);
  const std::string dead = std::string(64, 'd'), live = std::string(64, 'e'), held = std::string(64, 'f');
  write_file(dir / (dead + ".gzc.1.0.part"), Bytes(entry, 1));
  write_file(dir / (dead + ".gzc.1.1.part"), Bytes(entry, 1));
  write_file(dir / (dead + ".lock"), {});
  fs::last_write_time(dir / (dead + ".gzc.1.0.part"), old);
  fs::last_write_time(dir / (dead + ".gzc.1.1.part"), minute);
  fs::last_write_time(dir / (dead + ".lock"), old);
  write_file(dir / (live + ".gzc.2.0.part"), Bytes(entry, 1));
  // A writer stopped for a minute still holds its file's lock.
  write_file(dir / (held + ".gzc.4.0.part"), {});
  fs::last_write_time(dir / (held + ".gzc.4.0.part"), minute);
  const base::UniqueFd holder = base::open_file(dir / (held + ".gzc.4.0.part"), base::OPEN_READ);
  ASSERT_TRUE(base::try_lock_file(holder.get(), true));
  // Files that are not the cache's, old and named like its own but for the digest: never
  // removed, never counted.
  for (const char* foreign : {"movie.part", "app.lock", "notes.gzc", "DDDD.lock"}) {
    write_file(dir / foreign, {});
    fs::last_write_time(dir / foreign, old);
  }
  // Room for two entries: the live writer's file and this entry; the dead ones' are gone.
  ChunkCache tight(dir.path(), {entry * 2, 0});
  ASSERT_TRUE(tight.store(key_of(a), ma));
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<fs::path>{tight.entry_path(key_of(a)).filename(), "DDDD.lock", "app.lock",
                                   live + ".gzc.2.0.part", held + ".gzc.4.0.part", "movie.part", "notes.gzc"}));
  write_file(dir / (live + ".gzc.3.0.part"), Bytes(entry, 1));
  fs::remove(tight.entry_path(key_of(a)));
  EXPECT_FALSE(tight.store(key_of(a), ma));
}

// Jobs that store at once stay within the limits together: each takes its entry's room
// before it counts the others', so none finds room that another is about to fill.
TEST(ChunkCache, StoresAtOnceStayWithinTheLimitsTogether) {
  ScratchDir dir;
  constexpr int JOBS = 8;
  std::vector<Bytes> chunks;
  std::vector<std::vector<ChunkMember>> members;
  for (int i = 0; i < JOBS; ++i) {
    chunks.push_back(random_bytes(1 << 20, 40 + i));
    members.push_back(members_of(chunks.back()));
  }
  ChunkCache roomy(dir.path(), ROOMY);
  ASSERT_TRUE(roomy.store(key_of(chunks[0]), members[0]));
  const std::uint64_t entry = fs::file_size(roomy.entry_path(key_of(chunks[0])));
  const CacheLimits limits{entry * 5 / 2, 0};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path cache_dir = dir / ("cache" + std::to_string(round));
    fs::create_directories(cache_dir);
    std::atomic<int> ready{0};
    std::vector<std::jthread> jobs;
    for (int i = 0; i < JOBS; ++i) {
      jobs.emplace_back([&, i] {
        ChunkCache cache(cache_dir, limits);
        ++ready;
        while (ready < JOBS) std::this_thread::yield();
        cache.store(key_of(chunks[i]), members[i]);
      });
    }
    jobs.clear();
    std::uint64_t kept = 0;
    for (const auto& item : fs::directory_iterator(cache_dir)) kept += item.file_size();
    EXPECT_LE(kept, limits.max_bytes);
    EXPECT_GE(kept, entry);  // the last to count found room, or made it
  }
}

// A directory that another holds locked longer than making room takes (a stopped job, or
// anyone who can open it) costs the entries, not the job's time: the first store gives up in
// a moment, and the job's later ones wait no more, also those of its other images' caches.
TEST(ChunkCache, ADirectoryHeldLockedKeepsNothingAfterAMoment) {
  ScratchDir dir;
  const base::UniqueFd holder = base::open_directory_lock(dir.path());
  ASSERT_TRUE(base::try_lock_file(holder.get(), true));
  ChunkCache cache(dir.path(), ROOMY);
  std::vector<Bytes> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(text_bytes(128 << 10, 13 + i));
  auto began = std::chrono::steady_clock::now();
  std::vector<ChunkMember> first = members_of(chunks[0]);
  EXPECT_FALSE(cache.store(key_of(chunks[0]), first));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  began = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const ChunkCache next_image(dir.path(), ROOMY);
    std::vector<ChunkMember> members = members_of(chunks[i]);
    EXPECT_FALSE(next_image.store(key_of(chunks[i]), members));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// A file that cannot be written whole (a full disk, here the file size limit) leaves no
// entry and no temporary file; the members stay usable.
#ifndef _WIN32  // a file size limit that fails a write: POSIX only
TEST(ChunkCache, AFailedWriteLeavesNothingBehind) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const Bytes chunk = random_bytes(512 << 10, 8);
  const ChunkKey key = key_of(chunk);
  std::vector<ChunkMember> members = members_of(chunk);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool stored = cache.store(key, members);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_GT(members[0].data->size() + members[1].data->size(), 100u << 10);
  EXPECT_FALSE(stored);
  EXPECT_TRUE(files_in(dir.path()).empty());
  EXPECT_FALSE(cache.find(key, chunk));
}
#endif

TEST(ChunkCache, AFileSystemWithoutRoomToSpareKeepsNothing) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), {ROOMY.max_bytes, ~0ULL >> 1});
  const Bytes chunk = text_bytes(128 << 10, 9);
  std::vector<ChunkMember> members = members_of(chunk);
  EXPECT_FALSE(cache.store(key_of(chunk), members));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(ChunkCache, ADirectoryThatCannotBeMadeIsNoCache) {
  ScratchDir dir;
  write_file(dir / "file", {1});
  EXPECT_FALSE(ChunkCache::open(dir / "file" / "cache"));
  EXPECT_FALSE(ChunkCache::open(dir / "file"));
  // Made when missing.
  EXPECT_TRUE(ChunkCache::open(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  // A cache whose directory went away finds, locks and keeps nothing, and says so.
  ChunkCache gone(dir / "gone", ROOMY);
  const Bytes chunk = text_bytes(64 << 10, 1);
  std::vector<ChunkMember> members = members_of(chunk);
  EXPECT_FALSE(gone.lock(key_of(chunk), {}).held());
  EXPECT_FALSE(gone.store(key_of(chunk), members));
  EXPECT_FALSE(gone.find(key_of(chunk), chunk));
}

TEST(ChunkCache, OneLockHolderAtATime) {
  ScratchDir dir;
  ChunkCache cache(dir.path(), ROOMY);
  const ChunkKey key = key_of(text_bytes(1000, 1));
  ChunkLock first = cache.lock(key, {});
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(first.contended());
  // Out of patience: not held.
  EXPECT_FALSE(cache.lock(key, {}, std::chrono::milliseconds(50)).held());
  // Stopped while waiting.
  std::stop_source stopper;
  std::jthread stop_later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopper.request_stop();
  });
  EXPECT_THROW(cache.lock(key, stopper.get_token()), CompressionStopped);
  // Released: the waiter gets it and knows it waited.
  std::jthread release_later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first = ChunkLock();
  });
  ChunkLock second = cache.lock(key, {});
  EXPECT_TRUE(second.held());
  EXPECT_TRUE(second.contended());
  second = ChunkLock();
  EXPECT_TRUE(files_in(dir.path()).empty());  // no lock file stays behind
}

struct Series {
  std::vector<Bytes> items;  // the pieces a device would write
  std::vector<std::uint64_t> raw_sizes;
  std::string out;
  int checked = 0;  // pieces handed out under a check that passed
  int refused = 0;  // pieces handed out under a check that failed
};

// Every piece of the series of `path`, with the cache in `cache_dir` when one is given, taken
// as the sender takes them: a piece under a check is read whole first, then written only when
// the check passed.
Series take_all(const fs::path& path, std::uint64_t chunk, int level, const std::optional<fs::path>& cache_dir) {
  Series result;
  std::ostringstream out;
  auto series = split_flash_zip_to_gzip(path, chunk, level, out, cache_dir);
  while (auto piece = series->next()) {
    Bytes bytes = read_all(*piece->data);
    if (piece->check) {
      if (!piece->check->passed()) {
        ++result.refused;
        continue;
      }
      ++result.checked;
    }
    result.items.push_back(std::move(bytes));
    result.raw_sizes.push_back(piece->raw_size);
  }
  result.out = out.str();
  return result;
}

// The lines, each queue count (which depends on how fast the caller takes) as N.
std::string queue_counts_masked(const std::string& out) {
  return std::regex_replace(out, std::regex("gzip cache:  [0-9]+"), "gzip cache:  N");
}

// A miss and a hit give what no cache gives: the same pieces (but for the time in them), raw
// sizes and lines, the incompressible chunk split into members as ever. Level 0 keeps nothing.
TEST(GzipChunkCache, AHitOrAMissChangesNothingButTheTime) {
  ScratchDir dir;
  constexpr std::uint64_t CHUNK = 1 << 20;
  write_file(dir / "image", concat({text_bytes(CHUNK, 1), random_bytes(CHUNK, 2), Bytes(CHUNK / 3, 0)}));
  const Series plain = take_all(dir / "image", CHUNK, 2, std::nullopt);
  const fs::path cache = dir / "cache";
  const Series miss = take_all(dir / "image", CHUNK, 2, cache);
  const std::size_t entries = files_in(cache).size();
  const Series hit = take_all(dir / "image", CHUNK, 2, cache);
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(files_in(cache).size(), 3u);
  ASSERT_GT(plain.items.size(), 3u);  // the random chunk came as two members or more
  for (const Series* s : {&miss, &hit}) {
    EXPECT_EQ(timeless(s->items), timeless(plain.items));
    EXPECT_EQ(s->raw_sizes, plain.raw_sizes);
    EXPECT_EQ(queue_counts_masked(s->out), queue_counts_masked(plain.out));
    EXPECT_EQ(s->refused, 0);
  }
  // Each chunk taken from the cache goes with its first member still under the check.
  EXPECT_EQ(miss.checked, 0);
  EXPECT_EQ(hit.checked, 3);
  // The same chunks with another buffer are other entries.
  take_all(dir / "image", 2 * CHUNK, 2, cache);
  EXPECT_GT(files_in(cache).size(), 3u);
  const std::size_t before_raw = files_in(cache).size();
  take_all(dir / "image", CHUNK, 0, cache);
  EXPECT_EQ(files_in(cache).size(), before_raw);
}

// A forged entry under the name the producer looks for (members of other bytes of the same
// length) is never written: its first member fails its check, the chunk is compressed again
// and comes next, and its real entry takes the forged one's place.
TEST(GzipChunkCache, AForgedEntryIsCompressedAgainAndReplaced) {
  ScratchDir dir;
  constexpr std::uint64_t CHUNK = 1 << 20;
  const Bytes chunk = text_bytes(CHUNK, 1);
  write_file(dir / "image", chunk);
  const Series plain = take_all(dir / "image", CHUNK, 2, std::nullopt);
  take_all(dir / "image", CHUNK, 2, dir / "cache");
  ChunkCache cache(dir / "cache", ROOMY);
  const ChunkKey key{content_digest(chunk), CHUNK, 2, CHUNK, usable_compress_threads(), deflate_engine_identity(2),
                     base::PROGRAM_VERSION};
  ASSERT_TRUE(fs::exists(cache.entry_path(key)));  // the producer's key, field for field
  std::vector<ChunkMember> forged = members_of(text_bytes(CHUNK, 2));
  ASSERT_TRUE(cache.store(key, forged));
  const Bytes forged_entry = read_file(cache.entry_path(key));

  const Series after = take_all(dir / "image", CHUNK, 2, dir / "cache");
  EXPECT_EQ(after.refused, 1);
  EXPECT_EQ(after.checked, 0);
  EXPECT_EQ(timeless(after.items), timeless(plain.items));
  EXPECT_EQ(after.raw_sizes, plain.raw_sizes);
  // Replaced also where a rename over a file held open fails (wine): the job closed the
  // forged entry before it kept the real one.
  EXPECT_NE(read_file(cache.entry_path(key)), forged_entry);
  auto found = cache.find(key, chunk);
  ASSERT_TRUE(found);
  EXPECT_EQ(timeless(bytes_of(*found)), timeless(plain.items));
}

// A job that made an entry lets go of its lock as soon as the entry is kept, not once its own
// sender has room for the members: the jobs waiting for that entry must not wait on this
// job's device too (nor spend their patience on it and compress the chunk themselves).
TEST(GzipChunkCache, AnEntryMadeIsNotLockedWhileItsMembersWaitForRoom) {
  ScratchDir dir;
  constexpr std::uint64_t CHUNK = 64 << 10;
  constexpr std::size_t CHUNKS = COMPRESS_QUEUE_CAPACITY + 3;
  Bytes image;
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    const Bytes chunk = text_bytes(CHUNK, static_cast<int>(i) + 1);
    image.insert(image.end(), chunk.begin(), chunk.end());
  }
  write_file(dir / "image", image);
  std::ostringstream out;
  auto series = split_flash_zip_to_gzip(dir / "image", CHUNK, 2, out, dir / "cache");
  // The sender takes the first piece and no more: the queue fills, and the producer makes
  // one more chunk's entry and waits to put its member.
  const auto first = series->next();
  ASSERT_TRUE(first);
  const std::size_t made = COMPRESS_QUEUE_CAPACITY + 2;
  auto count = [&](const std::string& suffix) {
    std::size_t n = 0;
    for (const fs::path& file : files_in(dir / "cache")) n += file.extension() == suffix;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((count(".gzc") < made || count(".lock") > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count(".gzc"), made);
  EXPECT_EQ(count(".lock"), 0u);
}

}  // namespace
}  // namespace orvek::image
